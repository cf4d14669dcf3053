// The web configuration on Linux: TLS (with and without client
// certificates) and basic authentication through curl, and every file that
// must refuse the start. Certificates are made with the openssl command.
#include "child_process.h"
#include "fixed_source.h"
#include "http_client.h"
#include "serving.h"
#include "web_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <crypt.h>
#include <unistd.h>

namespace {

// bcrypt (cost 10) of "test-password", made once with htpasswd -bnBC 10.
const char* const kHash = "$2y$10$scdIUfDHJGukNx.5f6dhwuCca/ye66VrLU1VNjqNsZzChgBRCh7kC";
// One folder per test process: ctest runs the tests of this file at once.
const std::string kDir = SERVING_WORK_DIR "/" + std::to_string(getpid());

// Replaces the whole file. The stream is a temporary, so it is flushed and closed at the end of
// the statement and the next step reads the complete text.
void writeFile(const std::string& name, const std::string& text) {
    std::ofstream(kDir + "/" + name, std::ios::binary) << text;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Reports a failure twice over: EXPECT shows what openssl wrote to its error output, and the
// returned value lets the caller stop the set-up with ASSERT_TRUE.
bool openssl(const std::vector<std::string>& args) {
    auto result = runChild("/usr/bin/openssl", args);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return result.exitCode == 0;
}

// A CA, a server certificate for 127.0.0.1 and a client certificate, both
// signed by the CA; made once for the whole test program.
class Tls : public ::testing::Test {
  protected:
    // GoogleTest runs this once before the first test of the suite, so the slow key generation is
    // not repeated. Tests share these files and must not change them; one that needs a changing
    // certificate works on copies.
    static void SetUpTestSuite() {
        // Must come first, as both writeFile() and openssl put their files in this folder.
        std::filesystem::create_directories(kDir);
        const std::string d = kDir + "/";
        ASSERT_TRUE(
            openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                     "/CN=korvane test CA", "-keyout", d + "ca.key", "-out", d + "ca.pem"}));
        // The tests reach the server by IP address, and curl accepts the certificate only if that
        // address is among its alternative names. The names are given at signing, since openssl
        // x509 does not take them over from the request by default.
        writeFile("server.ext", "subjectAltName=IP:127.0.0.1\n");
        for (const char* who : {"server", "client"}) {
            std::string w = who;
            ASSERT_TRUE(openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + w,
                                 "-keyout", d + w + ".key", "-out", d + w + ".csr"}));
            std::vector<std::string> sign = {
                "x509",       "-req",   "-in",         d + w + ".csr",    "-CA",
                d + "ca.pem", "-CAkey", d + "ca.key",  "-CAcreateserial", "-days",
                "2",          "-out",   d + w + ".pem"};
            // Only the server certificate gets an alternative name. The client certificate stays
            // without one, and a later test relies on that to have it turned away by
            // client_allowed_sans.
            if (w == "server") {
                sign.push_back("-extfile");
                sign.push_back(d + "server.ext");
            }
            ASSERT_TRUE(openssl(sign));
        }
        // A second server certificate (rotation), a client certificate with a
        // DNS name, both from the same CA.
        writeFile("server2.ext", "subjectAltName=IP:127.0.0.1\n");
        // The name that the test of all keys lists in client_allowed_sans.
        writeFile("named.ext", "subjectAltName=DNS:scraper.example\n");
        // Each name also selects its extension file, so server2.ext and named.ext have to be
        // written before this loop.
        for (const char* who : {"server2", "named"}) {
            std::string w = who;
            ASSERT_TRUE(openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + w,
                                 "-keyout", d + w + ".key", "-out", d + w + ".csr"}));
            ASSERT_TRUE(openssl({"x509", "-req", "-in", d + w + ".csr", "-CA", d + "ca.pem",
                                 "-CAkey", d + "ca.key", "-CAcreateserial", "-days", "2", "-out",
                                 d + w + ".pem", "-extfile", d + w + ".ext"}));
        }
        // A second, unrelated CA and a client certificate of its own.
        ASSERT_TRUE(
            openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                     "/CN=stranger", "-keyout", d + "stranger.key", "-out", d + "stranger.pem"}));
    }

    std::unique_ptr<MetricsServer> server;
    std::string port;
    // Guards logged: the callback that start() installs locks it to append a line, and log() locks
    // it to read them.
    std::mutex logLock;
    std::vector<std::string> logged;

    // Joins the lines into a string of its own while holding the lock, so the caller can search
    // the result without it.
    std::string log() {
        const std::lock_guard<std::mutex> hold(logLock);
        std::string all;
        for (const std::string& line : logged) {
            all += line + "\n";
        }
        return all;
    }

    // Writes the configuration, starts the server on a free port and keeps that port for the URLs.
    // The configurations name certificates without a folder, as these lie beside web.yml.
    // ASSERT_TRUE needs the void return type, so the results are left in members.
    void start(
        const std::string& config,
        const std::function<void(WebOptions&)>& tweak = [](WebOptions&) {}) {
        writeFile("web.yml", config);
        WebOptions options;
        options.listenAddresses = {"127.0.0.1:0"};
        options.configFile = kDir + "/web.yml";
        // Captures this, so the fixture has to outlive the server's use of the callback.
        options.log = [this](LogLevel, const std::string& line) {
            const std::lock_guard<std::mutex> hold(logLock);
            logged.push_back(line);
        };
        // Applied last, so a test can override anything set above, such as a limit, before the
        // server starts.
        tweak(options);
        std::string error;
        auto text = std::make_shared<const std::string>("korvane_up 1\n");
        // A health page, answered as the program's are: before any check.
        PageSource pages = [](std::string_view path) -> std::optional<PlainPage> {
            if (path == "/-/healthy") {
                return PlainPage{200, "OK\n"};
            }
            return std::nullopt;
        };
        server = startMetricsServer(options, fixedSource(text), error, pages);
        ASSERT_TRUE(server) << error;
        std::string bound = server->boundAddresses().at(0);
        // The last colon separates the port, which differs from the 0 that was asked for.
        port = bound.substr(bound.rfind(':') + 1);
    }
    // Stopping the server here comes before the members are destroyed. logLock and logged are
    // declared after server and so go first, while the log callback uses both.
    void TearDown() override {
        if (server) {
            server->stop();
        }
    }
    // Removes only the folder of this process, so test processes running at the same time keep
    // theirs.
    static void TearDownTestSuite() { std::filesystem::remove_all(kDir); }

    // curl's HTTP status, 0 when no answer came (a failed handshake).
    int curl(const std::string& scheme, std::vector<std::string> extra,
             const std::string& path = "/metrics") {
        // The body goes to /dev/null and -w prints the status, so the output is the number alone.
        // When no answer came curl prints 000, which reads as 0. The CA file makes curl verify the
        // server's certificate over https.
        std::vector<std::string> args = {"-sS",          "--max-time", "10",
                                         "-o",           "/dev/null",  "-w",
                                         "%{http_code}", "--cacert",   kDir + "/ca.pem"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(scheme + "://127.0.0.1:" + port + path);
        auto result = runChild("/usr/bin/curl", args);
        // An empty output would make std::stoi throw, so it counts as no answer.
        return result.out.empty() || port.empty() ? 0 : std::stoi(result.out);
    }
};

// The indentation of extra decides where it lands: lines that begin with two spaces continue
// tls_server_config, and lines without indentation start a new top-level key.
std::string tlsBlock(const std::string& extra = "") {
    return "tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n" + extra;
}

TEST_F(Tls, ServesOverTlsOnly) {
    // Uses both forms of extra text: min_version belongs to the TLS section, while
    // http_server_config opens a section of its own.
    start(tlsBlock("  min_version: TLS12\nhttp_server_config:\n  http2: false\n  headers:\n"
                   "    X-Test: yes\n"));
    EXPECT_EQ(curl("https", {}), 200);
    // -D - writes the response headers to the output, where the configured header can be looked
    // for.
    auto verbose = runChild("/usr/bin/curl",
                            {"-sS", "--max-time", "10", "-D", "-", "-o", "/dev/null", "--cacert",
                             kDir + "/ca.pem", "https://127.0.0.1:" + port + "/metrics"});
    EXPECT_NE(verbose.out.find("X-Test: yes"), std::string::npos) << verbose.out;
    // Plain HTTP to the TLS port: 400, in plain text, and closed.
    HttpClient plain;
    ASSERT_TRUE(plain.connect("127.0.0.1:" + port));
    plain.send(request("GET", "/metrics"));
    EXPECT_TRUE(plain.closedWithin(std::chrono::milliseconds(5000)));
    // The 15 characters run just past the status: eight for the version, a space, three digits, a
    // space and the first two letters of the reason.
    EXPECT_EQ(plain.received().substr(0, 15), "HTTP/1.0 400 Ba") << plain.received();
    EXPECT_EQ(curl("http", {}), 400);
}

TEST_F(Tls, RequiresAVerifiedClientCertificateWhenConfigured) {
    start(tlsBlock("  client_ca_file: ca.pem\n  client_auth_type: RequireAndVerifyClientCert\n"));
    // Without a certificate the handshake fails before any HTTP, so curl has no status and the
    // helper gives 0 rather than a 4xx.
    EXPECT_EQ(curl("https", {}), 0);
    // This certificate comes with its matching key but is not signed by the configured CA, so it
    // is verification that fails and not the pair.
    EXPECT_EQ(curl("https", {"--cert", kDir + "/stranger.pem", "--key", kDir + "/stranger.key"}),
              0);
    EXPECT_EQ(curl("https", {"--cert", kDir + "/client.pem", "--key", kDir + "/client.key"}), 200);
}

TEST_F(Tls, ChecksBasicAuthentication) {
    start(tlsBlock("basic_auth_users:\n  prometheus: " + std::string(kHash) + "\n"));
    // The same right password is sent twice, first when it has to be checked and then when the
    // result can be remembered. The wrong password differs only in its last letter, and the
    // unknown user sends the right one.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {"right password", {"-u", "prometheus:test-password"}, 200},
        {"right password again (cached)", {"-u", "prometheus:test-password"}, 200},
        {"no credentials", {}, 401},
        {"wrong password", {"-u", "prometheus:test-passwore"}, 401},
        {"unknown user", {"-u", "grafana:test-password"}, 401},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The time of each case is printed to show what a check costs and is not compared with a
        // limit.
        auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(curl("https", c.args), c.status);
        std::cout << c.name << ": "
                  << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                               began)
                         .count()
                  << " ms (curl included)\n";
    }
    // A 401 must carry the challenge that tells the client which scheme to use, so the headers of
    // a request without credentials are printed and searched.
    auto headers = runChild("/usr/bin/curl",
                            {"-sS", "--max-time", "10", "-D", "-", "-o", "/dev/null", "--cacert",
                             kDir + "/ca.pem", "https://127.0.0.1:" + port + "/metrics"});
    EXPECT_NE(headers.out.find("WWW-Authenticate: Basic realm=\"korvane-metrics\""),
              std::string::npos)
        << headers.out;
}

// Packs three bytes into 24 bits and writes them as four digits of six bits, with = for each
// missing byte. "M" is 77, which gives 19 and 16, hence "TQ=="; "Ma" gives "TWE=". An empty input
// gives an empty string.
std::string base64(const std::string& bytes) {
    static const char* const kDigits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // The cast to unsigned char keeps a byte of 128 or more from being extended with its sign,
        // which would set bits above its place.
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        v |= i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) << 8 : 0;
        v |= i + 2 < bytes.size() ? static_cast<unsigned char>(bytes[i + 2]) : 0;
        out += kDigits[(v >> 18) & 63];
        out += kDigits[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kDigits[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kDigits[v & 63] : '=';
    }
    return out;
}

// bcrypt costs tens of milliseconds a check: 150 wrong passwords are seconds
// of it. They must not hold up a scraper whose password is remembered, and
// each connection gets one guess.
TEST_F(Tls, WrongPasswordsDoNotHoldUpAKnownScraper) {
    start("basic_auth_users:\n  prometheus: " + std::string(kHash) + "\n");
    const std::string address = "127.0.0.1:" + port;
    // Builds a whole request, so that two of them can be joined and sent in one write.
    const auto authorized = [](const std::string& password) {
        return request("GET", "/metrics",
                       "Authorization: Basic " + base64("prometheus:" + password) + "\r\n");
    };
    // This first request pays for the bcrypt check and is answered before any guess is sent, so
    // the password is already remembered when the flood begins.
    HttpClient first;
    ASSERT_TRUE(first.connect(address));
    auto remembered = first.get(authorized("test-password"));
    ASSERT_TRUE(remembered);
    EXPECT_EQ(remembered->status, 200);

    std::vector<std::unique_ptr<HttpClient>> guessers;
    // Sends all guesses without reading a single answer, so their checks are still piling up when
    // the scraper asks.
    for (int i = 0; i < 150; ++i) {
        guessers.push_back(std::make_unique<HttpClient>());
        ASSERT_TRUE(guessers.back()->connect(address));
        // Two guesses pipelined: the second is never checked.
        ASSERT_TRUE(guessers.back()->send(authorized("guess-" + std::to_string(i)) +
                                          authorized("again-" + std::to_string(i))));
    }
    // A new connection: what was remembered belongs to the server and not to the connection that
    // first gave the password.
    HttpClient scraper;
    ASSERT_TRUE(scraper.connect(address));
    auto scrape = scraper.get(authorized("test-password"));
    ASSERT_TRUE(scrape) << "no answer while the wrong passwords were checked";
    EXPECT_EQ(scrape->status, 200);

    // The long limit allows for a queue of checks on a slow machine. What matters here is the
    // answer, not its speed.
    auto refused = guessers.front()->receive(true, std::chrono::milliseconds(60'000));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    // The refusal announces the close and the connection then ends, so the second guess in the
    // same write gets no answer.
    EXPECT_EQ(refused->header("connection"), "close");
    EXPECT_TRUE(guessers.front()->closedWithin(std::chrono::milliseconds(60'000)));
}

TEST_F(Tls, RefusesEveryBadFile) {
    // Each text has one fault, and the message must name that fault. Where the faulty line goes
    // through tlsBlock(), the certificate and key around it are valid, so the start cannot fail
    // for their sake.
    struct Case {
        const char* name;
        std::string text; // empty: the file does not exist
        const char* message;
    } cases[] = {
        {"missing file", "", "cannot read"},
        {"invalid YAML", "tls_server_config: [unclosed\n", "invalid YAML"},
        {"unknown top key", "tls_config: {}\n", "unknown key \"tls_config\""},
        {"unknown nested key", tlsBlock("  cipher: x\n"), "unknown key \"cipher\""},
        {"unknown http key", "http_server_config:\n  speed: 1\n", "unknown key \"speed\""},
        {"key without cert", "tls_server_config:\n  key_file: server.key\n",
         "cert_file is missing"},
        {"cert without key", "tls_server_config:\n  cert_file: server.pem\n",
         "key_file is missing"},
        {"unloadable cert", "tls_server_config:\n  cert_file: server.key\n  key_file: server.key\n",
         "cannot load the certificate"},
        {"mismatched key", "tls_server_config:\n  cert_file: server.pem\n  key_file: client.key\n",
         "private key"},
        {"bad hash", "basic_auth_users:\n  u: not-a-hash\n", "not a bcrypt hash"},
        {"unknown client_auth_type", tlsBlock("  client_auth_type: Sometimes\n"),
         "unknown client_auth_type"},
        {"verify without CA", tlsBlock("  client_auth_type: RequireAndVerifyClientCert\n"),
         "client_ca_file is missing"},
        {"bad min_version", tlsBlock("  min_version: TLS10\n"), "min_version"},
        {"http2 not a bool", "http_server_config:\n  http2: maybe\n", "true or false"},
        {"a framing header", "http_server_config:\n  headers:\n    Transfer-Encoding: chunked\n",
         "set by the listener itself"},
        {"a key twice", "rate_limit: {}\nrate_limit: {}\n", "\"rate_limit\" given twice"},
        {"a nested key twice", tlsBlock("  key_file: server.key\n"), "\"key_file\" given twice"},
        {"a user twice", "basic_auth_users:\n  u: " + std::string(kHash) + "\n  u: x\n",
         "\"u\" given twice"},
        {"a header twice", "http_server_config:\n  headers:\n    X-A: 1\n    X-A: 2\n",
         "\"X-A\" given twice"},
        {"an insecure cipher", tlsBlock("  cipher_suites: [TLS_RSA_WITH_RC4_128_SHA]\n"),
         "cipher_suites: \"TLS_RSA_WITH_RC4_128_SHA\""},
        {"a curve OpenSSL lacks", tlsBlock("  curve_preferences: [X25519MLKEM768]\n"),
         "curve_preferences: \"X25519MLKEM768\""},
        {"TLS 1.0", tlsBlock("  min_version: TLS10\n"), "min_version TLS10"},
        {"max below min", tlsBlock("  min_version: TLS13\n  max_version: TLS12\n"),
         "max_version is below min_version"},
        {"cert and cert_file", tlsBlock("  cert: x\n"), "cert and cert_file are both set"},
        {"SANs without a required certificate",
         tlsBlock("  client_ca_file: ca.pem\n  client_auth_type: VerifyClientCertIfGiven\n"
                  "  client_allowed_sans: [a]\n"),
         "client_allowed_sans needs"},
        {"a rate without a duration", "rate_limit:\n  interval: fast\n  burst: 1\n",
         "rate_limit: interval \"fast\""},
        {"an interval without a burst", "rate_limit:\n  interval: 1s\n", "burst of at least 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = kDir + "/bad.yml";
        (void)std::remove(path.c_str()); // left from the case before, if any
        // An empty text leaves the file absent, which is the missing file case. The removal above
        // makes this hold whatever case ran before.
        if (!c.text.empty()) {
            writeFile("bad.yml", c.text);
        }
        WebOptions options;
        options.listenAddresses = {"127.0.0.1:0"};
        options.configFile = path;
        std::string error;
        EXPECT_FALSE(startMetricsServer(options, fixedSource(nullptr), error));
        // Only a telling part of the message is compared, so its wording may change around that
        // part. The message must also stay on one line.
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
    // A folder opens as a stream that reads empty: refused, never taken for
    // a configuration without TLS.
    WebOptions options;
    options.listenAddresses = {"127.0.0.1:0"};
    // The path exists but is a folder, so checking only that the file opens would not catch it.
    options.configFile = kDir;
    std::string error;
    EXPECT_FALSE(startMetricsServer(options, fixedSource(nullptr), error));
    EXPECT_NE(error.find("cannot read the web configuration file"), std::string::npos) << error;
}

// Every key of the exporter toolkit's format at once, applied: the version
// and cipher bounds hold against curl, the curves and server preference are
// taken, the key and certificate inline.
TEST_F(Tls, AppliesEveryToolkitKey) {
    const std::string cert = readFile(kDir + "/server.pem");
    const std::string key = readFile(kDir + "/server.key");
    // Prepares a PEM text for a YAML block scalar, whose lines must be indented deeper than their
    // key: four spaces against the two of cert and key. "A\nB\n" becomes the same two lines, each
    // indented.
    const auto indented = [](const std::string& pem) {
        std::string out;
        std::size_t at = 0;
        while (at < pem.size()) {
            // At a last line without a line end, find() gives npos: substr() then takes the rest
            // and at is set to the size, which ends the loop. With a final line end, end + 1
            // equals the size and no blank line is added.
            std::size_t end = pem.find('\n', at);
            out += "    " + pem.substr(at, end - at) + "\n";
            at = end == std::string::npos ? pem.size() : end + 1;
        }
        return out;
    };
    // The burst of 100 lies far above the few connections made here, so the rate limit is parsed
    // and applied without refusing any of them.
    start("tls_server_config:\n  cert: |\n" + indented(cert) + "  key: |\n" + indented(key) +
          "  client_auth_type: RequireAnyClientCert\n  client_ca_file: ca.pem\n"
          "  client_allowed_sans: [scraper.example]\n"
          "  min_version: TLS12\n  max_version: TLS12\n"
          "  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, TLS_AES_128_GCM_SHA256]\n"
          "  prefer_server_cipher_suites: true\n  curve_preferences: [X25519, CurveP256]\n"
          "http_server_config:\n  http2: true\n  headers:\n    X-Frame-Options: deny\n"
          "rate_limit:\n  interval: 1m30s\n  burst: 100\n");
    const std::vector<std::string> named = {"--cert", kDir + "/named.pem", "--key",
                                            kDir + "/named.key"};
    // The accepted case comes first. It shows that this certificate passes, so the failures below
    // come from the one option that each of them adds.
    EXPECT_EQ(curl("https", named), 200);
    // Adds the accepted client certificate to the options under test. Without it each handshake
    // would fail for lack of a certificate and prove nothing about the option.
    auto with = [&named](std::vector<std::string> more) {
        more.insert(more.end(), named.begin(), named.end());
        return more;
    };
    // Makes TLS 1.3 curl's lowest version, which leaves no version in common with a server whose
    // highest is 1.2.
    EXPECT_EQ(curl("https", with({"--tlsv1.3"})), 0) << "max_version TLS12 let TLS 1.3 in";
    // This suite would suit the server's RSA key, and it is missing only from the configured list.
    EXPECT_EQ(curl("https", with({"--ciphers", "ECDHE-RSA-AES256-GCM-SHA384"})), 0)
        << "cipher_suites let another suite in";
    // P-384 is neither of the two configured curves, so no key exchange can be agreed on.
    EXPECT_EQ(curl("https", with({"--curves", "P-384"})), 0) << "curve_preferences ignored";
    // client_allowed_sans: a certificate of the same CA without the name.
    EXPECT_EQ(curl("https", {"--cert", kDir + "/client.pem", "--key", kDir + "/client.key"}), 0);
}

TEST_F(Tls, LimitsTheRateAsConfigured) {
    // An interval of an hour means no token comes back during the test. The burst of 2 lets two
    // requests through and the third is refused.
    start("rate_limit:\n  interval: 1h\n  burst: 2\n");
    EXPECT_EQ(curl("http", {}), 200);
    EXPECT_EQ(curl("http", {}), 200);
    EXPECT_EQ(curl("http", {}), 429);
}

// Anyone who reaches the port can drain the bucket, with or without
// credentials; the health page takes no token and stays 200 (else a
// liveness probe would restart the exporter), with credentials or without.
TEST_F(Tls, TheHealthPageIsOutsideTheRateLimit) {
    start("basic_auth_users:\n  prometheus: " + std::string(kHash) +
          "\nrate_limit:\n  interval: 1s\n  burst: 3\n");
    // Six probes are twice the burst of 3. If they took tokens, the later ones would be refused.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(curl("http", {}, "/-/healthy"), 200) << "probe " << i;
    }
    int refused = 0;
    for (int i = 0; i < 12; ++i) {
        // Sent without credentials, so 401 is the answer while tokens last and 429 once they are
        // gone. A request that fails authentication still takes a token.
        const int status = curl("http", {});
        EXPECT_TRUE(status == 401 || status == 429) << status;
        refused += status == 429 ? 1 : 0;
        EXPECT_EQ(curl("http", {}, "/-/healthy"), 200) << "probe among the flood " << i;
        // Wrong credentials do not matter either, since the page is answered before the password
        // is looked at.
        EXPECT_EQ(curl("http", {"-u", "prometheus:wrong"}, "/-/healthy"), 200);
    }
    // Without this the test would also pass if no request had ever been limited, and the probes
    // would then have proved nothing.
    EXPECT_GT(refused, 0) << "the flood never reached the limit";
}

// Makes a new connection and returns the subject of the certificate served on it, which curl -v
// writes to its error output. A failed handshake leaves no such line and gives an empty string.
std::string serverSubject(const std::string& port) {
    auto result =
        runChild("/usr/bin/curl", {"-sSv", "--max-time", "10", "-o", "/dev/null", "--cacert",
                                   kDir + "/ca.pem", "https://127.0.0.1:" + port + "/metrics"});
    auto at = result.err.find("subject: ");
    // Cuts at the line end, so that a name in a later line, such as the issuer's, cannot match the
    // search.
    return at == std::string::npos ? "" : result.err.substr(at, result.err.find('\n', at) - at);
}

// Copies beside the target and then renames over it. A rename within one folder replaces the file
// in one step, so the server finds either the old content or the new and never a half-written
// file.
void replaceFile(const std::string& from, const std::string& to) {
    std::filesystem::copy_file(kDir + "/" + from, kDir + "/" + to + ".new",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(kDir + "/" + to + ".new", kDir + "/" + to);
}

// A certificate rotated while running is served from the next connection;
// a bad new configuration is logged and the one in use kept.
TEST_F(Tls, TakesARotatedCertificateAndKeepsTheOldOnABadFile) {
    // Works on copies, because the other tests in this process need server.pem and server.key
    // unchanged.
    std::filesystem::copy_file(kDir + "/server.pem", kDir + "/live.pem",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(kDir + "/server.key", kDir + "/live.key",
                               std::filesystem::copy_options::overwrite_existing);
    // With a check interval of 0 the files are looked at again without a wait, so the test needs
    // no pause after it changes one.
    start("tls_server_config:\n  cert_file: live.pem\n  key_file: live.key\n",
          [](WebOptions& o) { o.limits.reloadCheckMs = 0; });
    EXPECT_NE(serverSubject(port).find("CN=server"), std::string::npos);
    // "CN=server" is also the beginning of "CN=server2", so the check above alone could not tell
    // the two certificates apart.
    EXPECT_EQ(serverSubject(port).find("CN=server2"), std::string::npos);
    // Key and certificate do not match between these two calls. The test opens no connection until
    // both are in place.
    replaceFile("server2.key", "live.key");
    replaceFile("server2.pem", "live.pem");
    EXPECT_NE(serverSubject(port).find("CN=server2"), std::string::npos) << log();
    EXPECT_NE(log().find("reloaded"), std::string::npos);

    // The next connection meets the broken file. It must still be served, and the log must give
    // the reason the file was not taken.
    writeFile("web.yml", "tls_server_config: [unclosed\n");
    EXPECT_EQ(curl("https", {}), 200) << "a bad new file took the listener down";
    EXPECT_NE(log().find("not reloaded"), std::string::npos) << log();
    EXPECT_NE(log().find("invalid YAML"), std::string::npos) << log();
    // The certificate kept is the rotated one, so a failed reload falls back to the configuration
    // last in use and not to the one from the start.
    EXPECT_NE(serverSubject(port).find("CN=server2"), std::string::npos);
}

// reload(), as SIGHUP calls it: read now, whatever the time since the last
// look.
TEST_F(Tls, ReloadsOnRequest) {
    // With an hour between checks, a change seen during the test can only come from reload().
    start("http_server_config:\n  headers:\n    X-Version: one\n",
          [](WebOptions& o) { o.limits.reloadCheckMs = 3'600'000; });
    // Opens a new connection each time and reads the version from the configured header. A failure
    // gives an empty string, which equals neither version.
    const auto version = [this] {
        HttpClient client;
        if (!client.connect("127.0.0.1:" + port)) {
            return std::string();
        }
        auto answer = client.get(request("GET", "/metrics"));
        return answer ? answer->header("x-version") : std::string();
    };
    EXPECT_EQ(version(), "one");
    writeFile("web.yml", "http_server_config:\n  headers:\n    X-Version: two\n");
    EXPECT_EQ(version(), "one") << "looked at before its time";
    server->reload();
    std::string seen;
    // reload() may return before the new configuration is in use, so the header is polled, up to
    // 100 times with 20 ms between.
    for (int i = 0; i < 100 && seen != "two"; ++i) {
        seen = version();
        if (seen != "two") {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    EXPECT_EQ(seen, "two");
}

// Takes user and password as one string joined by a colon. The length comes from the string and
// not from a terminator, so a NUL byte inside is encoded like any other.
std::string basicHeader(const std::string& userPassword) {
    return "Authorization: Basic " + base64(userPassword) + "\r\n";
}

TEST_F(Tls, RefusesAPasswordWithANulByte) {
    start("basic_auth_users:\n  prometheus: " + std::string(kHash) + "\n");
    // The lengths are given because a string built from a bare literal would end at the NUL: 13
    // characters, the NUL and "junk" make 18, and without "junk" 14. crypt reads its input as a C
    // string, so to it both would look like the right password.
    for (const std::string& password :
         {std::string("test-password\0junk", 18), std::string("test-password\0", 14)}) {
        HttpClient client;
        ASSERT_TRUE(client.connect("127.0.0.1:" + port));
        auto answer = client.get(request("GET", "/metrics", basicHeader("prometheus:" + password)));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 401);
    }
    // The same password without the NUL is accepted, so it was that byte that caused the refusals.
    HttpClient client;
    ASSERT_TRUE(client.connect("127.0.0.1:" + port));
    auto answer = client.get(request("GET", "/metrics", basicHeader("prometheus:test-password")));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
}

// A bcrypt hash of cost 12 (about 0.3 s a check here) of "slow-password".
std::string costlyHash() {
    // Computed once per process and kept, since making a hash costs as much as checking one.
    static const std::string hash = [] {
        char salt[64];
        // Fixed bytes in place of random ones give the same salt, and so the same hash, on every
        // run.
        const char random[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        EXPECT_NE(crypt_gensalt_rn("$2b$", 12, random, sizeof random, salt, sizeof salt), nullptr);
        crypt_data data{};
        const char* made = crypt_r("slow-password", salt, &data);
        // The pointer from crypt_r leads into data, which ends with this function, so the text is
        // copied out here. A failure gives an empty string.
        return std::string(made == nullptr ? "" : made);
    }();
    return hash;
}

// Sixty wrong passwords from clients that close at once: their checks are
// dropped, so a right password not yet remembered is answered well within
// the request deadline (sixty checks would be some 18 s).
TEST_F(Tls, DropsTheChecksOfGoneClients) {
    start("basic_auth_users:\n  prometheus: " + costlyHash() + "\n");
    const std::string address = "127.0.0.1:" + port;
    // Each client sends a complete request and is destroyed at the end of its turn, so the server
    // has received work for which nobody waits any longer.
    for (int i = 0; i < 60; ++i) {
        HttpClient junk;
        ASSERT_TRUE(junk.connect(address));
        ASSERT_TRUE(junk.send(
            request("GET", "/metrics", basicHeader("nobody:guess-" + std::to_string(i)))));
    } // each closed here
    HttpClient scraper;
    ASSERT_TRUE(scraper.connect(address));
    ASSERT_TRUE(scraper.send(request("GET", "/metrics", basicHeader("prometheus:slow-password"))));
    // Ten seconds lie well above the single check this password needs and well below the 18 s of
    // all sixty.
    auto answer = scraper.receive(true, std::chrono::milliseconds(10'000));
    ASSERT_TRUE(answer) << "the right password waited behind the checks of gone clients";
    EXPECT_EQ(answer->status, 200);
}

// Past the bound of checks waiting, 503 at once.
TEST_F(Tls, BoundsTheChecksWaiting) {
    // A bound of 2 is reached with a handful of clients, and the costly hash keeps the first check
    // running while the others arrive.
    start("basic_auth_users:\n  prometheus: " + costlyHash() + "\n",
          [](WebOptions& o) { o.limits.maxPendingChecks = 2; });
    // The clients are kept open: a check whose client has gone is dropped and would no longer
    // count as waiting.
    std::vector<std::unique_ptr<HttpClient>> waiting;
    int refused = 0;
    for (int i = 0; i < 6; ++i) {
        waiting.push_back(std::make_unique<HttpClient>());
        ASSERT_TRUE(waiting.back()->connect("127.0.0.1:" + port));
        ASSERT_TRUE(waiting.back()->send(
            request("GET", "/metrics", basicHeader("nobody:guess-" + std::to_string(i)))));
    }
    // Either status is right for a single client, as timing decides which of them find room. Only
    // the number refused is tested.
    for (auto& client : waiting) {
        auto answer = client->receive(true, std::chrono::milliseconds(20'000));
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->status == 401 || answer->status == 503) << answer->status;
        refused += answer->status == 503 ? 1 : 0;
    }
    // Of six requests, one being checked and two waiting leave three that find no room.
    EXPECT_GE(refused, 3);
}

// Connections to the TLS port that never begin a handshake make room for a
// new scraper as plain ones do.
TEST_F(Tls, SilentConnectionsNeverLockOutAScraper) {
    // Twenty silent connections against a cap of 16 fill every place before curl arrives. It must
    // then complete a whole handshake and request, not merely connect.
    start(tlsBlock(), [](WebOptions& o) { o.limits.maxConnections = 16; });
    std::vector<std::unique_ptr<HttpClient>> silent;
    for (int i = 0; i < 20; ++i) {
        silent.push_back(std::make_unique<HttpClient>());
        ASSERT_TRUE(silent.back()->connect("127.0.0.1:" + port));
    }
    EXPECT_EQ(curl("https", {}), 200);
}

} // namespace
