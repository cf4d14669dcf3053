// The HTTP listener with a fixed exposition, on loopback addresses and
// ports the OS chooses: routes, keep-alive, gzip, and the limits a bad
// client meets.
#include "fixed_source.h"
#include "gunzip.h"
#include "http_client.h"
#include "serving.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace {

using Ms = std::chrono::milliseconds;

// Builds the text that the tests compare scraped bodies with. The two header lines take 60 bytes
// and each sample 27 plus the digits of its index, so 2000 samples come to 60,950 bytes. It is
// large and repetitive enough for gzip to shrink it clearly.
std::shared_ptr<const std::string> makeExposition() {
    std::string text = "# HELP korvane_gpu_info Test.\n# TYPE korvane_gpu_info gauge\n";
    for (int i = 0; i < 2000; ++i) {
        text += "korvane_gpu_info{gpu=\"" + std::to_string(i) + "\"} 1\n";
    }
    return std::make_shared<const std::string>(std::move(text));
}

// GoogleTest makes a new fixture object for each test, so every test gets its own exposition, page
// source and server. A test that wants other content assigns exposition or pages before start(),
// which hands both to the server as they are at that moment.
class Serving : public ::testing::Test {
  protected:
    std::shared_ptr<const std::string> exposition = makeExposition();
    std::unique_ptr<MetricsServer> server;

    // Left default-constructed by the tests that need no pages of their own. It must be set before
    // start(), which passes it on.
    PageSource pages;

    // ASSERT_TRUE works only in a function returning void, so the server is left in a member
    // instead of being returned. On a refused start the message shows the error text.
    void start(const WebOptions& options) {
        std::string error;
        auto text = exposition;
        server = startMetricsServer(options, fixedSource(text), error, pages);
        ASSERT_TRUE(server) << error;
    }
    // Port 0 lets the system pick a free port, so tests running side by side do not collide. The
    // port really taken is read back through address().
    void start(std::vector<std::string> addresses = {"127.0.0.1:0"}) {
        WebOptions options;
        options.listenAddresses = std::move(addresses);
        start(options);
    }
    // Needs a started server. The address carries the port the system chose, not the 0 that was
    // asked for, and at() throws when the index is past the bound addresses.
    std::string address(std::size_t i = 0) { return server->boundAddresses().at(i); }
    // One scrape on a connection of its own, which ends when the client goes out of scope. A
    // failed connect gives nullopt, so callers assert on the optional before they look at the
    // status or body.
    static std::optional<HttpAnswer> scrape(const std::string& at) {
        HttpClient client;
        if (!client.connect(at)) {
            return std::nullopt;
        }
        return client.get(request("GET", "/metrics"));
    }
    // GoogleTest also runs this after a failed assertion. The server is null in tests that only
    // check a refused start, hence the test before stop().
    void TearDown() override {
        if (server) {
            server->stop();
        }
    }
};

// The path is judged before the method: POST on /metrics is 405, but POST on the unknown /nothing
// is 404. A query string does not change the route, while a trailing slash makes it another path.
TEST_F(Serving, AnswersEachRouteAndMethod) {
    start();
    struct Case {
        const char* method;
        const char* target;
        int status;
    } cases[] = {
        {"GET", "/metrics", 200},  {"GET", "/metrics?x=1", 200}, {"HEAD", "/metrics", 200},
        {"GET", "/", 200},         {"GET", "/other", 404},       {"GET", "/metrics/", 404},
        {"POST", "/metrics", 405}, {"DELETE", "/", 405},         {"POST", "/nothing", 404}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        HttpClient client;
        ASSERT_TRUE(client.connect(address()));
        bool head = std::string(c.method) == "HEAD";
        // A HEAD answer announces the length of the body that GET would send but carries none. The
        // second argument tells the client not to wait for those bytes.
        auto answer = client.get(request(c.method, c.target), !head);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        // HTTP requires a 405 answer to list the permitted methods in Allow.
        if (c.status == 405) {
            EXPECT_EQ(answer->header("allow"), "GET, HEAD");
        }
    }
    // The next three requests share one connection. If the HEAD answer were followed by body
    // bytes, the client would take them for the start of the landing page's answer.
    HttpClient client;
    ASSERT_TRUE(client.connect(address()));
    auto metrics = client.get(request("GET", "/metrics"));
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(metrics->body, *exposition);
    auto head = client.get(request("HEAD", "/metrics"), false);
    ASSERT_TRUE(head);
    // The length must be that of the full exposition although the body stays empty.
    EXPECT_EQ(head->header("content-length"), std::to_string(exposition->size()));
    EXPECT_TRUE(head->body.empty());
    auto landing = client.get(request("GET", "/"));
    ASSERT_TRUE(landing);
    EXPECT_EQ(landing->header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(landing->body.find("href=\"/metrics\""), std::string::npos);
}

TEST_F(Serving, AnswersThePagesOfItsSourceBeforeItsOwnRoutes) {
    // Assigned before start(), which passes it on. Returning nullopt means the source has no such
    // page, and the server goes on to its own routes.
    pages = [](std::string_view path) -> std::optional<PlainPage> {
        if (path == "/-/healthy") {
            // Status 503 with an unusual body shows that both come from the page source and not
            // from a route of the server.
            return PlainPage{503, "stuck\n"};
        }
        return std::nullopt;
    };
    start();
    HttpClient client;
    ASSERT_TRUE(client.connect(address()));
    // The source compares with the bare path, so this is answered only if the query is cut off
    // before the source is asked.
    const auto healthy = client.get(request("GET", "/-/healthy?x=1"));
    ASSERT_TRUE(healthy);
    EXPECT_EQ(healthy->status, 503);
    EXPECT_EQ(healthy->body, "stuck\n");
    const auto metrics = client.get(request("GET", "/metrics"));
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->status, 200);
    EXPECT_EQ(metrics->body, *exposition);
    // Known neither to the source nor to the server's routes, so the fall-through ends in 404.
    const auto other = client.get(request("GET", "/-/ready"));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 404);
}

TEST_F(Serving, KeepsTheConnectionAliveAndHonoursClose) {
    start();
    HttpClient client;
    ASSERT_TRUE(client.connect(address()));
    // Two requests in one write (pipelined), then a third after.
    ASSERT_TRUE(client.send(request("GET", "/metrics") + request("GET", "/")));
    // Answers to pipelined requests come back in the order of the requests. The second can be
    // parsed only if the first ends exactly where its framing says.
    auto first = client.receive();
    auto second = client.receive();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body, *exposition);
    EXPECT_EQ(second->status, 200);
    // The answer must still arrive whole, and only then may the server close. The two earlier
    // requests sent no such header and left the connection open.
    auto third = client.get(request("GET", "/metrics", "Connection: close\r\n"));
    ASSERT_TRUE(third);
    EXPECT_EQ(third->status, 200);
    EXPECT_TRUE(client.closedWithin(Ms(5000)));
}

TEST_F(Serving, CompressesWhenTheClientAcceptsGzip) {
    start();
    HttpClient client;
    ASSERT_TRUE(client.connect(address()));
    // Each of these permits gzip: by name, by name with a weight above zero, and through the
    // wildcard. All go over one connection, so the coding is chosen per request.
    for (const char* accept : {"gzip", "deflate, gzip;q=0.5", "*"}) {
        SCOPED_TRACE(accept);
        auto answer = client.get(
            request("GET", "/metrics", std::string("Accept-Encoding: ") + accept + "\r\n"));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->header("content-encoding"), "gzip");
        // A smaller body shows that it was really compressed, and unpacking it must give back the
        // exposition byte for byte.
        EXPECT_LT(answer->body.size(), exposition->size());
        EXPECT_EQ(gunzip(answer->body), *exposition);
    }
    // A weight of zero forbids gzip even though its name appears, and a client that offers only
    // deflate gets the plain text.
    for (const char* accept : {"identity", "gzip;q=0", "deflate"}) {
        SCOPED_TRACE(accept);
        auto answer = client.get(
            request("GET", "/metrics", std::string("Accept-Encoding: ") + accept + "\r\n"));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->header("content-encoding"), "");
        EXPECT_EQ(answer->body, *exposition);
    }
}

TEST_F(Serving, RefusesBodiesAndHugeHeadersAndStaysUp) {
    start();
    // The first case posts to a known path, which without a body would be 405. With a body it must
    // be 413, so the body is refused before the method is looked at.
    struct Case {
        const char* name;
        std::string bytes;
        int status;
    } cases[] = {
        {"content length", "POST /metrics HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello",
         413},
        {"chunked",
         "GET /metrics HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
         "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         413},
        {"garbage", "NOT HTTP AT ALL\r\n\r\n", 400},
        {"1 MiB header",
         "GET /metrics HTTP/1.1\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n", 431},
        // Just past the 8 KiB cap.
        {"9,000 bytes of header",
         "GET /metrics HTTP/1.1\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n", 431},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpClient client;
        ASSERT_TRUE(client.connect(address()));
        // The server may close while a large request is still being sent.
        client.send(c.bytes);
        // Waiting for the close comes first, so that received() below holds everything the server
        // sent on this connection.
        ASSERT_TRUE(client.closedWithin(Ms(5000)));
        const std::string& got = client.received();
        // Only the 431 cases may end with nothing received: when a server closes while unread
        // request bytes remain, TCP may reset the connection and the client can lose the answer.
        // Otherwise the first 12 characters are compared, nine for "HTTP/1.1 " and three for the
        // status.
        if (c.status != 431 || !got.empty()) {
            EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << got;
        }
        // A scrape on a new connection after each refusal shows that the listener outlived that
        // request.
        auto after = scrape(address());
        ASSERT_TRUE(after);
        EXPECT_EQ(after->status, 200);
    }
}

// Just under the cap: answered.
TEST_F(Serving, AnswersAHeaderJustUnderItsCap) {
    start();
    HttpClient client;
    ASSERT_TRUE(client.connect(address()));
    // The whole header is 7,211 bytes: 23 for the request line, 9 for Host, 7 for the field name,
    // 7,168 of filler and 4 for the line ends. That leaves 981 bytes below the cap of 8,192.
    auto answer = client.get("GET /metrics HTTP/1.1\r\nHost: t\r\nX-Big: " +
                             std::string(std::size_t{7} * 1024, 'a') + "\r\n\r\n");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
}

TEST_F(Serving, ScrapesWhileIdleAndSlowClientsHoldConnections) {
    WebOptions options;
    options.listenAddresses = {"127.0.0.1:0"};
    // Two seconds is short enough for the slow client to meet its deadline within the test, yet
    // longer than the pause before the measured scrape.
    options.limits.requestTimeoutMs = 2000;
    start(options);
    std::vector<std::unique_ptr<HttpClient>> idle;
    for (int i = 0; i < 200; ++i) {
        idle.push_back(std::make_unique<HttpClient>());
        ASSERT_TRUE(idle.back()->connect(address()));
    }
    // A client sending a byte every 100 ms: its request never ends, its
    // deadline does.
    std::atomic<bool> slowClosed{false};
    std::atomic<bool> slowConnected{false};
    // Runs beside the main thread so that the scrape below falls while this request is still
    // arriving.
    std::thread slow([&] {
        HttpClient client;
        if (!client.connect(address())) {
            return;
        }
        slowConnected = true;
        // With more than 200 bytes at one per 100 ms, sending it all would take over 20 s, ten
        // times the deadline. The client therefore cannot finish before it is due to be cut.
        std::string bytes = request("GET", "/metrics", "X-Slow: " + std::string(200, 'a') + "\r\n");
        auto started = std::chrono::steady_clock::now();
        for (char c : bytes) {
            // closedWithin() is both the pause between bytes and the check for the close. Checking
            // send() alone would not do, since a write can succeed after the peer has closed.
            if (!client.send(std::string(1, c)) || client.closedWithin(Ms(100))) {
                slowClosed = true;
                break;
            }
            // Ends the thread if the server never cuts the client. slowClosed then stays false and
            // the test fails instead of hanging.
            if (std::chrono::steady_clock::now() - started > std::chrono::seconds(15)) {
                break;
            }
        }
    });
    // Gives the slow client time to connect and send its first bytes, so the scrape meets a
    // request in progress.
    std::this_thread::sleep_for(Ms(300));
    auto began = std::chrono::steady_clock::now();
    auto answer = scrape(address());
    auto latency =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, *exposition);
    // The latency is printed and recorded but not compared with a limit, as it depends on the
    // machine.
    std::cout << "scrape with 200 idle connections and a slow client: " << latency.count()
              << " ms\n";
    RecordProperty("scrape_latency_ms", std::to_string(latency.count()));
    // The flags are read only after the thread has ended. slowConnected tells a client that never
    // got in from one that was not cut.
    slow.join();
    EXPECT_TRUE(slowConnected);
    EXPECT_TRUE(slowClosed) << "the slow client outlived its request deadline";
}

// At the cap, the connection that has waited longest for a request makes
// room; where every connection is in the middle of a request, the new one is
// closed unanswered.
TEST_F(Serving, MakesRoomAtTheCapFromTheLongestIdle) {
    WebOptions options;
    options.listenAddresses = {"127.0.0.1:0"};
    options.limits.maxConnections = 4;
    start(options);
    std::vector<std::unique_ptr<HttpClient>> held;
    // Connecting and asking in turn fixes the order of waiting: held.front() has been idle longest
    // when the fifth connection arrives.
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<HttpClient>());
        ASSERT_TRUE(held.back()->connect(address()));
        // An answered request proves the server counted this connection.
        ASSERT_TRUE(held.back()->get(request("GET", "/")));
    }
    auto extra = scrape(address());
    ASSERT_TRUE(extra) << "a new scraper was locked out by idle keep-alive connections";
    EXPECT_EQ(extra->status, 200);
    EXPECT_TRUE(held.front()->closedWithin(Ms(5000))) << "the longest idle was not the one closed";
    // Closes the client side of the idle connections before the next part, which needs every place
    // at the cap held by an unfinished request.
    held.clear();

    // Four connections in the middle of a request. Until the server has read
    // a request's first bytes it counts the connection as waiting, and may
    // close it for an attempt: then it is replaced and the attempt repeated.
    std::vector<std::unique_ptr<HttpClient>> busy;
    // Sends the request line without the blank line that ends a header, so the server has a
    // request begun but not complete. EXPECT is used because ASSERT cannot stand in a function
    // that returns a value.
    const auto midRequest = [this] {
        auto client = std::make_unique<HttpClient>();
        EXPECT_TRUE(client->connect(address()));
        EXPECT_TRUE(client->send("GET /metrics HTTP/1.1\r\n")); // and no more
        return client;
    };
    busy.reserve(4);
    for (int i = 0; i < 4; ++i) {
        busy.push_back(midRequest());
    }
    bool closedUnanswered = false;
    for (int i = 0; i < 50 && !closedUnanswered; ++i) {
        std::this_thread::sleep_for(Ms(20));
        HttpClient attempt;
        ASSERT_TRUE(attempt.connect(address()));
        attempt.send(request("GET", "/metrics", "Connection: close\r\n"));
        // Connection: close makes the server close after an answer as well, so both outcomes end
        // the wait. Only a refused attempt ends with nothing received.
        closedUnanswered = attempt.closedWithin(Ms(5000)) && attempt.received().empty();
        // If the attempt got in, one of the four may have been closed for it. The lost one is
        // replaced so that the next attempt again meets four unfinished requests.
        for (auto& client : busy) {
            if (!closedUnanswered && client->closedWithin(Ms(10))) {
                client = midRequest();
            }
        }
    }
    EXPECT_TRUE(closedUnanswered);
    busy.pop_back(); // one gone: room again
    std::optional<HttpAnswer> again;
    // The server may take a moment to notice that the client has gone, so the scrape is repeated,
    // up to 50 times with 20 ms between.
    for (int i = 0; i < 50 && !again; ++i) {
        again = scrape(address());
        if (!again) {
            std::this_thread::sleep_for(Ms(20));
        }
    }
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
}

// More connections that never send a byte than the cap (72 against 64 here,
// so the test stays within a default limit of 1,024 descriptors; 520
// against 512 behave alike): a new scraper still gets in, and a silent
// connection is closed at the request deadline, not held for the keep-alive
// time.
TEST_F(Serving, SilentConnectionsNeverLockOutAScraper) {
    WebOptions options;
    options.listenAddresses = {"127.0.0.1:0"};
    // The two timeouts are far apart on purpose. A close within the 10 s allowed below can come
    // from the request deadline of 500 ms, but not from the keep-alive time of 120 s.
    options.limits.requestTimeoutMs = 500;
    options.limits.idleTimeoutMs = 120'000;
    options.limits.maxConnections = 64;
    start(options);
    std::vector<std::unique_ptr<HttpClient>> silent;
    for (int i = 0; i < 72; ++i) {
        silent.push_back(std::make_unique<HttpClient>());
        ASSERT_TRUE(silent.back()->connect(address()));
    }
    auto answer = scrape(address());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    // The newest silent connection is checked because room is made from the longest waiting. 72
    // silent ones and the scraper exceed the cap of 64 by nine, so the last one opened is not
    // among those closed for room.
    EXPECT_TRUE(silent.back()->closedWithin(Ms(10'000)))
        << "a connection without a request was held past the request deadline";
}

// --web.max-requests: a request past the cap of requests in flight is
// answered 503; once the one in flight is done, 200 again.
TEST_F(Serving, AnswersUnavailablePastTheRequestsInFlight) {
    // Bigger than the socket buffers: a client that does not read keeps its
    // answer in flight.
    exposition = std::make_shared<const std::string>(std::size_t{64} << 20, 'x');
    WebOptions options;
    options.listenAddresses = {"127.0.0.1:0"};
    // With a cap of one, a single unread answer is enough to fill it.
    options.limits.maxRequests = 1;
    pages = [](std::string_view path) -> std::optional<PlainPage> {
        if (path == "/-/healthy") {
            return PlainPage{200, "OK\n"};
        }
        return std::nullopt;
    };
    start(options);
    // Held by pointer so that reset() below can close the connection in the middle of its answer.
    auto stuck = std::make_unique<HttpClient>();
    ASSERT_TRUE(stuck->connect(address()));
    ASSERT_TRUE(stuck->send(request("GET", "/metrics")));
    std::optional<HttpAnswer> refused;
    // The stuck request and these travel on separate connections, so an early one may still be
    // answered 200. Asking again until 503 comes removes the dependence on timing.
    for (int i = 0; i < 100 && !(refused && refused->status == 503); ++i) {
        HttpClient other;
        ASSERT_TRUE(other.connect(address()));
        refused = other.get(request("GET", "/"));
        if (refused && refused->status != 503) {
            std::this_thread::sleep_for(Ms(20)); // the stuck request not read yet
        }
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    // The health page is not counted against the cap.
    HttpClient probe;
    ASSERT_TRUE(probe.connect(address()));
    const auto healthy = probe.get(request("GET", "/-/healthy"));
    ASSERT_TRUE(healthy);
    EXPECT_EQ(healthy->status, 200) << "a probe refused at the cap";
    // Closing the client ends the answer in flight and frees its place. The server learns of it a
    // little later, hence the second polling loop.
    stuck.reset();
    std::optional<HttpAnswer> after;
    for (int i = 0; i < 100 && !(after && after->status == 200); ++i) {
        HttpClient other;
        ASSERT_TRUE(other.connect(address()));
        after = other.get(request("GET", "/"));
        if (!after || after->status != 200) {
            std::this_thread::sleep_for(Ms(20));
        }
    }
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
}

// An answer whose reader takes nothing for the write stall time is cut; one
// whose reader takes it slowly, for longer than that in all, is not.
TEST_F(Serving, CutsAReaderThatTakesNothingButNotASlowOne) {
    // Bigger than the socket buffers, so that the writing waits on the reader.
    exposition = std::make_shared<const std::string>(std::size_t{8} << 20, 'x');
    WebOptions options;
    options.listenAddresses = {"127.0.0.1:0"};
    options.limits.writeStallMs = 1000;
    start(options);

    HttpClient stalled;
    ASSERT_TRUE(stalled.connect(address()));
    ASSERT_TRUE(stalled.send(request("GET", "/metrics")));
    // Three times the stall time of 1 s, in which the client reads nothing and the full socket
    // buffers keep the server from writing.
    std::this_thread::sleep_for(Ms(3000)); // reads nothing, past the stall time
    // What the socket buffers held, then the end: far short of the answer.
    EXPECT_TRUE(stalled.closedWithin(Ms(10'000))) << "a reader that takes nothing was kept";
    // Kept as a measure of what arrives without steady reading. The slow reader must get further
    // than this.
    const std::size_t stalledGot = stalled.received().size();
    EXPECT_LT(stalledGot, exposition->size());

    // A reader that pauses 100 ms between turns of taking what comes, for
    // four times the stall time or until it has the whole answer: never
    // stalled for the stall time, it is not cut.
    HttpClient slow;
    ASSERT_TRUE(slow.connect(address()));
    ASSERT_TRUE(slow.send(request("GET", "/metrics")));
    const auto began = std::chrono::steady_clock::now();
    // True once the body is complete. The header ends at the blank line, whose four characters are
    // left out: if that line is found at 150, the body starts at 154 and must reach the size of
    // the exposition.
    const auto whole = [&slow, this] {
        const std::string& got = slow.received();
        const std::size_t end = got.find("\r\n\r\n");
        return end != std::string::npos && got.size() - end - 4 >= exposition->size();
    };
    bool closed = false;
    // A turn is a pause of 100 ms and a read of up to 200 ms, so the gaps stay well below the
    // stall time. The loop ends on a close, on the whole answer, or after 4 s.
    while (!closed && !whole() &&
           std::chrono::steady_clock::now() - began < std::chrono::seconds(4)) {
        std::this_thread::sleep_for(Ms(100));
        closed = slow.closedWithin(Ms(200));
    }
    std::cout << "slow reader: " << slow.received().size() << " bytes in "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count()
              << " s\n";
    EXPECT_FALSE(closed) << "a reader that kept taking bytes was cut";
    // Having more than the stalled client got shows that the server went on writing past what the
    // buffers could hold.
    EXPECT_GT(slow.received().size(), stalledGot);
}

TEST_F(Serving, MeetsHttpOnTheWire) {
    start();
    // HTTP/1.1 demands exactly one Host header and 1.0 none. A target in absolute form must be
    // routed by its path alone, so it is answered like /metrics.
    struct Case {
        const char* name;
        std::string bytes;
        int status;
    } cases[] = {
        {"no Host on 1.1", "GET /metrics HTTP/1.1\r\n\r\n", 400},
        {"two Hosts", "GET /metrics HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"no Host on 1.0", "GET /metrics HTTP/1.0\r\n\r\n", 200},
        {"absolute form", "GET http://test/metrics HTTP/1.1\r\nHost: test\r\n\r\n", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpClient client;
        ASSERT_TRUE(client.connect(address()));
        auto answer = client.get(c.bytes);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        // The Date header is checked on the refusals with 400 too, not only on the answers with
        // 200.
        EXPECT_NE(answer->header("date").find(" GMT"), std::string::npos);
    }
    // Every Accept-Encoding header is read.
    HttpClient client;
    ASSERT_TRUE(client.connect(address()));
    // The header that permits gzip comes second. A server that stopped at the first would send the
    // text uncompressed.
    auto answer = client.get(
        request("GET", "/metrics", "Accept-Encoding: identity\r\nAccept-Encoding: gzip\r\n"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->header("content-encoding"), "gzip");
    EXPECT_EQ(gunzip(answer->body), *exposition);
}

TEST_F(Serving, RefusesATelemetryPathThatIsNotAPlainPath) {
    // A query, a space, a fragment and a percent escape. A request's query is cut off before its
    // path is matched, so a configured path containing one could not be reached.
    for (const char* path : {"/metrics?x", "/a b", "/m#f", "/%2e"}) {
        SCOPED_TRACE(path);
        WebOptions options;
        options.listenAddresses = {"127.0.0.1:0"};
        options.telemetryPath = path;
        std::string error;
        // No exposition is needed, as the start has to fail. The message must name the option, so
        // that whoever set it knows what to change.
        EXPECT_FALSE(startMetricsServer(options, fixedSource(nullptr), error));
        EXPECT_NE(error.find("--web.telemetry-path"), std::string::npos) << error;
    }
}

// AddressSanitizer holds freed memory in quarantine: resident memory grows
// with any allocation there, leak or not.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the sanitizer through __has_feature, GCC through the macro above. The test is
// nested because a compiler without __has_feature could not parse its call, even behind defined()
// in the same condition.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The first two fields of statm are the total and the resident size, both in pages. Where the file
// cannot be opened nothing is read and resident stays -1, which the caller takes as no
// measurement.
long residentPages() {
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = -1;
    statm >> size >> resident;
    return resident;
}

TEST_F(Serving, ManyScrapesKeepMemoryFlat) {
    start();
    auto scrapes = [&](int n) {
        for (int i = 0; i < n; ++i) {
            auto answer = scrape(address());
            ASSERT_TRUE(answer);
            ASSERT_EQ(answer->body.size(), exposition->size());
        }
    };
    // Scrapes before the baseline let the allocator and buffers reach their usual size, so that
    // their first growth is not counted as a leak.
    scrapes(200);
    long before = residentPages();
    scrapes(2000);
    long after = residentPages();
    // The skips come after the scrapes, so that each answer has been checked even where the memory
    // figure cannot be used.
    if (before < 0) {
        GTEST_SKIP() << "no /proc/self/statm here";
    }
    if (kSanitized) {
        GTEST_SKIP() << "resident memory means nothing under AddressSanitizer (its quarantine "
                        "keeps freed memory); the scrapes themselves were checked";
    }
    std::cout << "resident pages before 2000 scrapes: " << before << ", after: " << after << "\n";
    RecordProperty("rss_pages_before", std::to_string(before));
    RecordProperty("rss_pages_after", std::to_string(after));
    // 2000 leaked connections or answers would be several MiB.
    EXPECT_LT(after - before, 256);
}

TEST_F(Serving, ListensOnIpv6AndOnEveryAddress) {
    start({"[::1]:0"});
    auto v6 = scrape(address());
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->status, 200);
    // Stops the first server before start() puts another in its place.
    server->stop();
    // No host means every address, in both families.
    start({":0"});
    auto bound = server->boundAddresses();
    ASSERT_FALSE(bound.empty());
    // The last colon is searched for because an IPv6 address has colons of its own: "[::]:9400"
    // gives "9400". The same port is then tried over IPv4 and IPv6.
    std::string port = bound[0].substr(bound[0].rfind(':') + 1);
    for (const std::string& at : {"127.0.0.1:" + port, "[::1]:" + port}) {
        SCOPED_TRACE(at);
        auto answer = scrape(at);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
    }
}

TEST_F(Serving, RefusesBadAddressesAndPortsInUse) {
    // A host name is accepted as well as a numeric address. This server keeps running, so its port
    // is in use when the last case asks for it.
    start({"localhost:0"});
    std::string taken = address();
    // In order: no port, an unclosed bracket, a port above 65535, a name that cannot resolve
    // because .invalid is reserved, and the port held above.
    for (const std::string& bad :
         {std::string("127.0.0.1"), std::string("[::1:80"), std::string("127.0.0.1:70000"),
          std::string("no.such.host.invalid:80"), taken}) {
        SCOPED_TRACE(bad);
        WebOptions options;
        options.listenAddresses = {bad};
        std::string error;
        EXPECT_FALSE(startMetricsServer(options, fixedSource(nullptr), error));
        EXPECT_FALSE(error.empty());
        // The error has to fit on one line.
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
}

} // namespace
