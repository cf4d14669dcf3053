// The web configuration on Windows, where the build has no TLS: a file that
// asks for TLS or users refuses the start and names the way that works.
#include "fixed_source.h"
#include "serving.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace {

TEST(WindowsWebConfig, RefusesTlsAndUsersAcceptsTheRest) {
    struct Case {
        const char* text;
        bool starts;
    } cases[] = {
        {"", true},
        {"http_server_config:\n  http2: false\n", true},
        {"tls_server_config:\n  cert_file: a.pem\n  key_file: a.key\n", false},
        {"basic_auth_users:\n  u: $2y$10$scdIUfDHJGukNx.5f6dhwuCca/ye66VrLU1VNjqNsZzChgBRCh7kC\n",
         false},
        {"surprise: 1\n", false},
    };
    const std::string path = "serving_windows_web.yml";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::ofstream(path, std::ios::binary) << c.text;
        WebOptions options;
        options.listenAddresses = {"127.0.0.1:0"};
        options.configFile = path;
        std::string error;
        auto server = startMetricsServer(
            options, fixedSource(std::make_shared<const std::string>("up 1\n")), error);
        EXPECT_EQ(server != nullptr, c.starts) << error;
        if (!c.starts && std::string(c.text).rfind("surprise", 0) != 0) {
            EXPECT_NE(error.find("windows_exporter"), std::string::npos) << error;
        }
        if (server) {
            server->stop();
        }
    }
    (void)std::remove(path.c_str());
}

} // namespace
