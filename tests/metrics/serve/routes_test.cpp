// The routes without sockets: a request's fields in, the reply out.
#include "routes.h"

#include <gtest/gtest.h>

namespace {

// Sets up Routes over a source that records what it was last asked and answers from the fields
// below. A test changes those fields before its request, as the lambda reads them at each call.
struct RoutesTest : ::testing::Test {
    // The filler letter matters: the 401 test looks for an x in the body to show that no part of
    // the exposition got out.
    std::shared_ptr<const std::string> exposition =
        std::make_shared<const std::string>(std::string(4000, 'x') + "\n");
    std::shared_ptr<const std::string> figures = std::make_shared<const std::string>("y 1\n");
    bool available = true;
    // What the source was asked last, and what it says it serves.
    ExpositionFormat asked = ExpositionFormat::Text;
    bool askedGzip = false;
    ExpositionFormat serves = ExpositionFormat::Text;
    Routes routes{"/metrics",
                  [this](ExpositionFormat format, bool gzip) -> std::optional<ServedExposition> {
                      asked = format;
                      askedGzip = gzip;
                      if (!available) {
                          return std::nullopt;
                      }
                      // The flag is echoed without compressing anything, so a test can follow the
                      // encoding from the request to the reply's headers while the buffers stay
                      // the same.
                      return ServedExposition{serves, gzip, {exposition, figures}};
                  },
                  {{"X-Frame-Options", "DENY"}}};

    // Other fields keep Request's defaults. These must describe an authorized request with an
    // acceptable number of Host headers, or the 200s expected below would turn into 401 or 400.
    Reply get(std::string_view target, Method method = Method::Get) {
        Request request;
        request.method = method;
        request.target = target;
        return routes.answer(request);
    }
};

// The path is judged before the method: an unsupported method gives 405 on a known path but 404 on
// "/nothing". A query is ignored, while a trailing slash makes another path.
TEST_F(RoutesTest, AnswersEachPathAndMethod) {
    struct Case {
        Method method;
        const char* target;
        int status;
    } cases[] = {
        {Method::Get, "/metrics", 200},   {Method::Get, "/metrics?x=1", 200},
        {Method::Head, "/metrics", 200},  {Method::Get, "/", 200},
        {Method::Get, "/other", 404},     {Method::Get, "/metrics/", 404},
        {Method::Other, "/metrics", 405}, {Method::Other, "/", 405},
        {Method::Other, "/nothing", 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        Reply reply = get(c.target, c.method);
        EXPECT_EQ(reply.status, c.status);
        // This holds for HEAD as well: the reply keeps its body and marks itself with head, so the
        // body's size is still known.
        EXPECT_GT(reply.body.size(), 0U);
        // The header was configured as "X-Frame-Options"; finding it in lower case shows that the
        // lookup ignores case.
        EXPECT_EQ(reply.header("x-frame-options"), "DENY") << "configured headers on every reply";
        EXPECT_EQ(reply.header("Allow"), c.status == 405 ? "GET, HEAD" : "");
        EXPECT_EQ(reply.head, c.method == Method::Head);
    }
    Reply metrics = get("/metrics");
    EXPECT_EQ(metrics.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    ASSERT_EQ(metrics.body.parts.size(), 2U);
    EXPECT_EQ(metrics.body.parts[0], exposition) << "the source's buffers, not a copy";
    EXPECT_EQ(metrics.body.parts[1], figures);
    Reply landing = get("/");
    EXPECT_EQ(landing.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(landing.body.text().find("href=\"/metrics\""), std::string::npos);
}

// The refusal comes before the source's text is used, names the Basic scheme in its challenge and
// ends the connection.
TEST_F(RoutesTest, RefusesWithoutCredentialsAndCloses) {
    Request request;
    request.target = "/metrics";
    request.authorized = false;
    Reply reply = routes.answer(request);
    EXPECT_EQ(reply.status, 401);
    EXPECT_FALSE(reply.keepAlive);
    EXPECT_EQ(reply.header("WWW-Authenticate"), "Basic realm=\"korvane-metrics\"");
    EXPECT_EQ(reply.body.text().find('x'), std::string::npos);
}

// What the source is asked follows Accept and Accept-Encoding; the headers
// follow what it serves.
TEST_F(RoutesTest, AsksTheSourceForTheFormatAndEncodingTheClientTakes) {
    constexpr auto kText = ExpositionFormat::Text;
    constexpr auto kOpen = ExpositionFormat::OpenMetrics;
    constexpr const char* kTextType = "text/plain; version=0.0.4; charset=utf-8";
    constexpr const char* kOpenType = "application/openmetrics-text; version=1.0.0; charset=utf-8";
    // The format asked for and the format served are separate columns because the source may fall
    // back. Content-Type has to follow the second, or a Text body would be labelled as
    // OpenMetrics.
    struct Case {
        const char* accept;
        const char* acceptEncoding;
        ExpositionFormat asked;
        bool gzip;
        ExpositionFormat serves;
        const char* type;
    } cases[] = {
        {"", "", kText, false, kText, kTextType},
        {"", "gzip", kText, true, kText, kTextType},
        // Prometheus' own Accept, with OpenMetrics preferred.
        {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;"
         "version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
         "gzip", kOpen, true, kOpen, kOpenType},
        // Asked, but the source has Text alone: Text, labelled as Text.
        {"application/openmetrics-text", "", kOpen, false, kText, kTextType},
        {"text/plain;version=0.0.4;q=1,application/openmetrics-text;q=0.5", "", kText, false, kText,
         kTextType},
        {"application/openmetrics-text;q=0", "", kText, false, kText, kTextType},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.accept) + " | " + c.acceptEncoding);
        // Set before the request, as the source reads it while answering.
        serves = c.serves;
        Request request;
        request.target = "/metrics";
        request.accept = c.accept;
        request.acceptEncoding = c.acceptEncoding;
        Reply reply = routes.answer(request);
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(askedGzip, c.gzip);
        EXPECT_EQ(reply.header("Content-Type"), c.type);
        EXPECT_EQ(reply.header("Content-Encoding"), c.gzip ? "gzip" : "");
        // Expected even where the client sent neither header: a cache must know that another
        // client could get a different format or encoding for the same path.
        EXPECT_EQ(reply.header("Vary"), "Accept, Accept-Encoding");
    }
}

// The version is written as two digits, 10 for HTTP/1.0 and 11 for HTTP/1.1. Both fields pass from
// the request to the reply unchanged when the request is served.
TEST_F(RoutesTest, KeepsTheClientsVersionAndKeepAlive) {
    Request request;
    request.target = "/";
    request.version = 10;
    request.keepAlive = false;
    Reply reply = routes.answer(request);
    EXPECT_EQ(reply.version, 10);
    EXPECT_FALSE(reply.keepAlive);
}

// The source answers nullopt here, which becomes a 503 and not an empty 200.
TEST_F(RoutesTest, NoExpositionYetIsUnavailable) {
    available = false;
    EXPECT_EQ(get("/metrics").status, 503);
}

TEST_F(RoutesTest, ServesAnAddedPath) {
    // The handler fills in the body alone. The 200 and the refusal of other methods come from
    // Routes, so an added path follows the same method rule as the built-in ones.
    routes.add("/-/extra", [](const Request&, Reply& reply) {
        reply.body = std::make_shared<const std::string>("fine\n");
    });
    Reply reply = get("/-/extra");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.text(), "fine\n");
    EXPECT_EQ(get("/-/extra", Method::Other).status, 405);
}

TEST_F(RoutesTest, ReadsHostAndTargetAsHttpOneOneSays) {
    struct Case {
        const char* target;
        int version;
        int hosts;
        int status;
    } cases[] = {
        {"/metrics", 11, 0, 400},
        {"/metrics", 11, 2, 400},
        {"/metrics", 10, 2, 400},
        {"/metrics", 10, 0, 200},
        {"http://host:1/metrics?x", 11, 1, 200},
        {"HTTPS://host/", 11, 1, 200},
        {"http://host", 11, 1, 200},
        {"ftp://host/metrics", 11, 1, 404},
        {"*", 11, 1, 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        Request request;
        request.target = c.target;
        request.version = c.version;
        request.hostCount = c.hosts;
        Reply reply = routes.answer(request);
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 400) {
            // A 400 also ends the connection, whatever the client asked for.
            EXPECT_FALSE(reply.keepAlive);
        }
    }
}

TEST(RoutesLanding, EscapesTheTelemetryPath) {
    // The source is null because the landing page is built from the path alone; a request for the
    // telemetry path would need a real one.
    Routes routes("/m<x>&\"'", nullptr, {});
    Request request;
    request.target = "/";
    Reply reply = routes.answer(request);
    const std::string body = reply.body.text();
    // Each character is replaced once. Escaping the ampersand after the others would turn "&lt;"
    // into "&amp;lt;" and break the link.
    EXPECT_NE(body.find("href=\"/m&lt;x&gt;&amp;&quot;&#39;\""), std::string::npos) << body;
    // Searches the whole page, so the path must be escaped in its visible text as well as in the
    // link.
    EXPECT_EQ(body.find("<x>"), std::string::npos);
}

// A refusal is made from a status and a text alone, with neither a Request nor a Routes, and has
// keep-alive off.
TEST(Refusal, IsPlainTextAndCloses) {
    Reply reply = refusal(431, "Too large\n");
    EXPECT_EQ(reply.status, 431);
    EXPECT_FALSE(reply.keepAlive);
    EXPECT_EQ(reply.body.text(), "Too large\n");
}

} // namespace
