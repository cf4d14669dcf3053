// The routes without sockets: a request's fields in, the reply out.
#include "routes.h"

#include <gtest/gtest.h>

namespace {

struct RoutesTest : ::testing::Test {
    std::shared_ptr<const std::string> exposition =
        std::make_shared<const std::string>(std::string(4000, 'x') + "\n");
    std::shared_ptr<const std::string> current = exposition;
    std::optional<ExpositionFormat> asked; // of the last call
    Routes routes{"/metrics",
                  [this](ExpositionFormat format) {
                      asked = format;
                      return current;
                  },
                  {{"X-Frame-Options", "DENY"}}};

    Reply get(std::string_view target, Method method = Method::Get) {
        Request request;
        request.method = method;
        request.target = target;
        return routes.answer(request);
    }
};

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
        ASSERT_TRUE(reply.body);
        EXPECT_EQ(reply.header("x-frame-options"), "DENY") << "configured headers on every reply";
        EXPECT_EQ(reply.header("Allow"), c.status == 405 ? "GET, HEAD" : "");
        EXPECT_EQ(reply.head, c.method == Method::Head);
    }
    Reply metrics = get("/metrics");
    EXPECT_EQ(metrics.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(metrics.body, exposition);
    Reply landing = get("/");
    EXPECT_EQ(landing.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(landing.body->find("href=\"/metrics\""), std::string::npos);
}

// The format the client's Accept prefers is asked of the source and named
// in Content-Type; Vary tells caches both headers choose the answer.
TEST_F(RoutesTest, ServesTheFormatAccepted) {
    struct Case {
        const char* accept;
        ExpositionFormat format;
        const char* type;
    } cases[] = {
        {"", ExpositionFormat::Text, "text/plain; version=0.0.4; charset=utf-8"},
        {"text/plain;version=0.0.4", ExpositionFormat::Text,
         "text/plain; version=0.0.4; charset=utf-8"},
        {"application/openmetrics-text;version=1.0.0,text/plain;version=0.0.4;q=0.5",
         ExpositionFormat::OpenMetrics,
         "application/openmetrics-text; version=1.0.0; charset=utf-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.accept);
        Request request;
        request.target = "/metrics";
        request.accept = c.accept;
        asked.reset();
        const Reply reply = routes.answer(request);
        EXPECT_EQ(asked, c.format);
        EXPECT_EQ(reply.header("Content-Type"), c.type);
        EXPECT_EQ(reply.header("Vary"), "Accept, Accept-Encoding");
    }
}

TEST_F(RoutesTest, RefusesWithoutCredentialsAndCloses) {
    Request request;
    request.target = "/metrics";
    request.authorized = false;
    Reply reply = routes.answer(request);
    EXPECT_EQ(reply.status, 401);
    EXPECT_FALSE(reply.keepAlive);
    EXPECT_EQ(reply.header("WWW-Authenticate"), "Basic realm=\"korvane-metrics\"");
    EXPECT_EQ(reply.body->find('x'), std::string::npos);
}

TEST_F(RoutesTest, CompressesOncePerExposition) {
    Request request;
    request.target = "/metrics";
    request.acceptEncoding = "gzip";
    Reply first = routes.answer(request);
    Reply second = routes.answer(request);
    EXPECT_EQ(first.header("Content-Encoding"), "gzip");
    EXPECT_LT(first.body->size(), exposition->size());
    EXPECT_EQ(first.body, second.body) << "the same exposition compressed again";
    current = std::make_shared<const std::string>(std::string(3000, 'y'));
    Reply third = routes.answer(request);
    EXPECT_NE(third.body, first.body);
    request.acceptEncoding = "identity";
    EXPECT_EQ(routes.answer(request).body, current);
}

TEST_F(RoutesTest, KeepsTheClientsVersionAndKeepAlive) {
    Request request;
    request.target = "/";
    request.version = 10;
    request.keepAlive = false;
    Reply reply = routes.answer(request);
    EXPECT_EQ(reply.version, 10);
    EXPECT_FALSE(reply.keepAlive);
}

TEST_F(RoutesTest, NoExpositionYetIsUnavailable) {
    current = nullptr;
    EXPECT_EQ(get("/metrics").status, 503);
}

TEST_F(RoutesTest, ServesAnAddedPath) {
    routes.add("/-/extra", [](const Request&, Reply& reply) {
        reply.body = std::make_shared<const std::string>("fine\n");
    });
    Reply reply = get("/-/extra");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(*reply.body, "fine\n");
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
            EXPECT_FALSE(reply.keepAlive);
        }
    }
}

TEST(RoutesLanding, EscapesTheTelemetryPath) {
    Routes routes("/m<x>&\"'", [](ExpositionFormat) { return nullptr; }, {});
    Request request;
    request.target = "/";
    Reply reply = routes.answer(request);
    EXPECT_NE(reply.body->find("href=\"/m&lt;x&gt;&amp;&quot;&#39;\""), std::string::npos)
        << *reply.body;
    EXPECT_EQ(reply.body->find("<x>"), std::string::npos);
}

TEST(Refusal, IsPlainTextAndCloses) {
    Reply reply = refusal(431, "Too large\n");
    EXPECT_EQ(reply.status, 431);
    EXPECT_FALSE(reply.keepAlive);
    EXPECT_EQ(*reply.body, "Too large\n");
}

} // namespace
