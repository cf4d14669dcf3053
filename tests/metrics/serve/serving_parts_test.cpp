// The listener's text parsing: listen addresses, Accept-Encoding,
// Authorization, and the web configuration's own checks.
#include "serving_parts.h"
#include "web_config.h"

#include <gtest/gtest.h>

namespace {

// Brackets are removed from the host, and an IPv6 address needs them: without them "::1:80" does
// not show where the port begins. Nothing before the colon is a valid host, but empty brackets are
// not. Ports run from 0 to 65535, digits only. Names and zones such as "%eth0" are kept as text.
TEST(ListenAddress, ParsesEachForm) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        unsigned short port;
    } cases[] = {
        {"127.0.0.1:9400", true, "127.0.0.1", 9400},
        {"[::1]:80", true, "::1", 80},
        {":10099", true, "", 10099},
        {"localhost:0", true, "localhost", 0},
        {"[fe80::1%eth0]:1", true, "fe80::1%eth0", 1},
        {"host:65535", true, "host", 65535},
        {"host", false, "", 0},
        {"host:", false, "", 0},
        {"host:65536", false, "", 0},
        {"host:-1", false, "", 0},
        {"host:12a", false, "", 0},
        {"::1:80", false, "", 0},
        {"[::1]80", false, "", 0},
        {"[::1", false, "", 0},
        {"[]:80", false, "", 0},
        {"", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        auto address = parseListenAddress(c.text, error);
        ASSERT_EQ(address.has_value(), c.ok) << error;
        if (!c.ok) {
            // The message must quote the refused text, so that the user can tell which address was
            // wrong.
            EXPECT_NE(error.find(c.text), std::string::npos);
            // A refused address holds no value, so the checks below must not reach it.
            continue;
        }
        EXPECT_EQ(address->host, c.host);
        EXPECT_EQ(address->port, c.port);
    }
}

// Coding names match as a whole and in any case, so "gzipx" is not gzip. A weight of zero refuses
// it however many decimals it has, "*" covers it, and a list without either means no.
TEST(AcceptEncoding, AcceptsGzipUnlessRefused) {
    struct Case {
        const char* value;
        bool gzip;
    } cases[] = {{"gzip", true},       {"GZIP", true},          {"deflate, gzip", true},
                 {"gzip;q=0.5", true}, {" gzip ; q=1", true},   {"*", true},
                 {"gzip;q=0", false},  {"gzip;q=0.000", false}, {"identity", false},
                 {"", false},          {"gzipx", false},        {"x-gzip2, br", false}};
    for (const Case& c : cases) {
        EXPECT_EQ(acceptsGzip(c.value), c.gzip) << c.value;
    }
}

TEST(Accept, OpenMetricsWhereTheClientPrefersIt) {
    struct Case {
        const char* value;
        bool openMetrics;
    } cases[] = {
        // Prometheus 2.x's default.
        {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;"
         "version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
         true},
        {"application/openmetrics-text", true},
        {"Application/OpenMetrics-Text; version=1.0.0; charset=utf-8", true},
        {"text/plain;q=0.5, application/openmetrics-text;q=0.5", true},
        {"text/plain, application/openmetrics-text;q=0.9", false},
        {"application/openmetrics-text;q=0", false},
        {"application/openmetrics-text;q=0.000", false},
        {"application/openmetrics-text;q=bad, text/plain", false},
        {"application/openmetrics-textx", false},
        {"text/plain;version=0.0.4", false},
        {"*/*", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(acceptsOpenMetrics(c.value), c.openMetrics) << c.value;
    }
}

// The decoded text is split at its first colon, so a password may contain colons, as "pa:ss" does,
// or be empty. The scheme's name is read in any case.
TEST(Authorization, ReadsBasicCredentials) {
    auto ok = parseBasicAuthorization("Basic dXNlcjpwYTpzcw==");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->user, "user");
    EXPECT_EQ(ok->password, "pa:ss");
    auto empty = parseBasicAuthorization("basic dTo=");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->user, "u");
    EXPECT_EQ(empty->password, "");
    // Refused are a missing or different scheme, text that is not base64, wrong or misplaced
    // padding, and credentials without a colon.
    for (const char* bad : {"", "Basic", "Bearer dXNlcjpwYXNz", "Basic dXNlcg==", "Basic !!!!",
                            "Basic dXNlcjpwYXNz=", "Basic d=Xj"}) {
        EXPECT_FALSE(parseBasicAuthorization(bad)) << bad;
    }
}

TEST(ConstantTime, ComparesWholeStrings) {
    EXPECT_TRUE(equalConstantTime("abc", "abc"));
    EXPECT_FALSE(equalConstantTime("abc", "abd"));
    // A prefix is not a match: the lengths must agree too.
    EXPECT_FALSE(equalConstantTime("abc", "ab"));
    EXPECT_TRUE(equalConstantTime("", ""));
}

TEST(BcryptHash, AcceptsOnlyWellFormedHashes) {
    // The hash has 60 characters. The first 7 are the variant and the cost, so substr(7) keeps the
    // 53 of salt and digest, and the cases below vary the front alone.
    const std::string good = "$2y$10$scdIUfDHJGukNx.5f6dhwuCca/ye66VrLU1VNjqNsZzChgBRCh7kC";
    EXPECT_TRUE(isBcryptHash(good));
    EXPECT_TRUE(isBcryptHash("$2b$04$" + good.substr(7)));
    EXPECT_TRUE(isBcryptHash("$2a$31$" + good.substr(7)));
    // Costs 03 and 32 lie just outside the accepted 04 to 31. The "$1$10$x" and "!" entries still
    // have 60 characters, so it is the prefix and the alphabet that refuse them, not the length.
    for (const std::string& bad :
         {std::string("$2y$10$short"), "$2x$10$" + good.substr(7), "$2y$03$" + good.substr(7),
          "$2y$32$" + good.substr(7), "$1$10$x" + good.substr(7), good.substr(0, 59) + "!",
          std::string("plain-password")}) {
        EXPECT_FALSE(isBcryptHash(bad)) << bad;
    }
}

// Files every platform reads alike: no TLS, no users.
TEST(WebConfig, AcceptsFilesWithoutTlsOrUsers) {
    // A file that is empty or holds just a comment is valid and leaves the defaults, and
    // http_server_config on its own does not turn TLS on.
    for (const char* text : {"", "# only a comment\n", "http_server_config:\n  http2: false\n"}) {
        WebConfig config;
        std::string error;
        EXPECT_TRUE(parseWebConfig(text, "", config, error)) << text << ": " << error;
        EXPECT_FALSE(config.tls);
        EXPECT_TRUE(config.basicAuthUsers.empty());
    }
    WebConfig config;
    std::string error;
    // An unknown key fails the whole file and is named in the error, so a misspelt setting cannot
    // pass unnoticed.
    EXPECT_FALSE(parseWebConfig("unknown_key: 1\n", "", config, error));
    EXPECT_NE(error.find("unknown_key"), std::string::npos) << error;
}

// A reload never opens the door: what it would take away is named, and
// only a restart may take it. Changes that keep both doors shut are applied.
TEST(WebConfig, ReloadRefusesToDropAuthenticationOrTls) {
    WebConfig inUse;
    // An empty TlsConfig will do: what counts is that TLS is present, not what it contains.
    inUse.tls = TlsConfig{};
    inUse.basicAuthUsers = {{"grafana", "hash-g"}, {"prometheus", "hash-p"}};
    inUse.headers = {{"X-Frame-Options", "deny"}};
    WebConfig plainOpen;
    // Keeping the headers makes this differ from a file that sets nothing, which has its own
    // message and would list the headers as well.
    plainOpen.headers = inUse.headers;
    WebConfig tlsOnly = inUse;
    tlsOnly.basicAuthUsers.clear();
    WebConfig usersOnly = inUse;
    usersOnly.tls.reset();
    // Losing one user is not a drop. Here grafana goes and prometheus gets another hash, but the
    // list does not become empty, so authentication stays on.
    WebConfig rotated = inUse; // a password changed, a user added, one removed
    rotated.basicAuthUsers = {{"prometheus", "hash-p2"}, {"vmagent", "hash-v"}};
    WebConfig limited;
    limited.rateLimit.interval = std::chrono::seconds(1);
    limited.rateLimit.burst = 5;
    struct Case {
        const char* name;
        // A reference, yet the temporary in "nothing to nothing" is fine: bound inside the braces,
        // it lives as long as the array.
        const WebConfig& from;
        WebConfig to;
        const char* dropped;
    } cases[] = {
        {"a file that sets nothing", inUse, WebConfig{},
         "the file sets nothing: it would drop basic authentication, TLS and the headers"},
        {"users emptied", inUse, tlsOnly, "it would drop basic authentication"},
        {"TLS removed", inUse, usersOnly, "it would drop TLS"},
        {"both removed", inUse, plainOpen, "it would drop basic authentication and TLS"},
        {"users rotated", inUse, rotated, ""},
        {"the same", inUse, inUse, ""},
        {"a rate limit emptied", limited, WebConfig{},
         "the file sets nothing: it would drop the rate limit"},
        {"nothing to nothing", WebConfig{}, WebConfig{}, ""},
        {"open to authenticated", plainOpen, usersOnly, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reloadWouldDrop(c.from, c.to), c.dropped) << c.name;
    }
}

// The query is cut off, and an absolute http or https target loses its scheme, host and port.
// Where no path follows the host, even with a query directly after it, the path is "/". Any other
// form gives an empty path, which the routes answer with 404.
TEST(TargetPath, TakesOriginAndAbsoluteForms) {
    struct Case {
        const char* target;
        const char* path;
    } cases[] = {
        {"/metrics", "/metrics"},
        {"/metrics?x=1", "/metrics"},
        {"http://h/m?q", "/m"},
        {"HTTP://h:80/m", "/m"},
        {"https://h", "/"},
        {"http://h?q", "/"},
        {"ftp://h/m", ""},
        {"*", ""},
        {"h/m", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(targetPath(c.target), c.path) << c.target;
    }
}

// The last accepted character is "~"; the next code, 0x7f, is refused along with spaces and tabs.
// "?" and "#" are refused because they would end the path within a target, and "%" because escapes
// are not decoded: "/%41" is not read as "/A".
TEST(PlainPath, IsASlashAndPrintableCharacters) {
    for (const char* good : {"/", "/metrics", "/a/b-c_d.e~"}) {
        EXPECT_TRUE(isPlainPath(good)) << good;
    }
    for (const char* bad :
         {"", "metrics", "/metrics?x", "/a b", "/a#b", "/%41", "/a\tb", "/\x7f"}) {
        EXPECT_FALSE(isPlainPath(bad)) << bad;
    }
}

// Days have two digits, and the zone is always GMT. The last value falls on the leap day of 2000,
// a century year that has one because 400 divides it.
TEST(HttpDate, IsTheImfFixdate) {
    EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(httpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
}

TEST(HtmlEscape, EscapesTheFiveCharacters) {
    // Each ampersand in the result was written by one replacement and must not be escaped again.
    EXPECT_EQ(htmlEscape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&#39;f");
}

} // namespace
