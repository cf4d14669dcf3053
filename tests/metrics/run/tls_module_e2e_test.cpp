// TLS only when asked (Linux): which runs map OpenSSL, read from the
// running program's /proc/PID/maps, and where the program takes its TLS
// module from: only lib/korvane/ beside its own folder, only a file that
// root or the running user owns and nobody else may write; without it a
// start with TLS exits 2 and a reload to TLS is refused.
#include "background_child.h"
#include "metrics_run.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

namespace {

using namespace std::chrono_literals;

// The libraries of the running process pid whose file names hold one of
// names, as "name" once each.
std::vector<std::string> mapped(long pid, const std::vector<std::string>& names) {
    const std::string maps = readFile("/proc/" + std::to_string(pid) + "/maps");
    std::vector<std::string> found;
    for (const std::string& name : names) {
        if (maps.find("/" + name) != std::string::npos) {
            found.push_back(name);
        }
    }
    return found;
}

// Waits (at most 10 s) until done() holds.
bool waitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

bool contains(const fs::path& file, const std::string& text) {
    return readFile(file).find(text) != std::string::npos;
}

// A self-signed certificate and its key, once for the test program, with
// the web configurations that use them.
class TlsModule : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        fs::create_directories(kits());
        auto made = runChild("/usr/bin/openssl",
                             {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                              "-subj", "/CN=localhost", "-keyout", (kits() / "k.pem").string(),
                              "-out", (kits() / "c.pem").string()});
        ASSERT_EQ(made.exitCode, 0) << made.err;
        std::ofstream(kits() / "tls.yml") << "tls_server_config:\n  cert_file: c.pem\n"
                                             "  key_file: k.pem\n";
        // bcrypt of "test-password".
        std::ofstream(kits() / "auth.yml")
            << "basic_auth_users:\n  scraper: "
               "$2y$10$scdIUfDHJGukNx.5f6dhwuCca/ye66VrLU1VNjqNsZzChgBRCh7kC\n";
        std::ofstream(kits() / "scenario") << "count 1 1\n";
        // A one-shot run held in its first NVML call past the start, so that
        // it can be looked at.
        std::ofstream(kits() / "hang") << "count 1 1\nhang 0 end\n";
    }
    static fs::path kits() { return fs::path(METRICS_WORK_DIR) / "tls-module-kit"; }
};

const std::vector<std::string> kOpenssl = {"libssl.so", "libcrypto.so", "korvane-metrics-tls.so"};

TEST_F(TlsModule, OnlyARunServingTlsMapsOpenssl) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string scenario;
        std::string ready; // in standard error, or "" for libnvidia-ml mapped
        std::vector<std::string> expected;
    };
    const std::string kit = kits().string();
    const std::vector<Case> cases = {
        {"one-shot", {}, "hang", "", {}},
        {"textfile",
         {"--textfile", kit + "/tls-out.prom", "--textfile.interval", "1s"},
         "scenario",
         "",
         {}},
        {"listen", {"--web.listen-address", "127.0.0.1:0"}, "scenario", "serving http://", {}},
        {"listen with basic authentication",
         {"--web.listen-address", "127.0.0.1:0", "--web.config.file", kit + "/auth.yml"},
         "scenario",
         "serving http://",
         {}},
        {"listen with TLS",
         {"--web.listen-address", "127.0.0.1:0", "--web.config.file", kit + "/tls.yml"},
         "scenario",
         "serving https://",
         kOpenssl},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = freshFolder("tls-maps");
        BackgroundChild program(METRICS_PROGRAM, c.args,
                                {{"NVML_STANDIN_SCENARIO", (kits() / c.scenario).string()}},
                                (folder / "out").string(), (folder / "err").string());
        ASSERT_TRUE(program.started());
        const bool ready = waitUntil([&] {
            return c.ready.empty() ? !mapped(program.pid(), {"libnvidia-ml"}).empty()
                                   : contains(folder / "err", c.ready);
        });
        ASSERT_TRUE(ready) << readFile(folder / "err");
        EXPECT_EQ(mapped(program.pid(), kOpenssl), c.expected);
        program.requestStop();
        (void)program.wait(5s);
    }
}

// The program copied to bin/ of a folder of the test's own, the module
// placed (or not) in lib/korvane/ beside it by each case.
TEST_F(TlsModule, IsTakenOnlyFromBesideTheProgramAndOnlyWhenSafe) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& lib)> place; // lib/korvane/ exists, empty
        std::string refusal; // in standard error with exit 2, "" for served
        bool needsRoot = false;
    };
    const fs::path module = TLS_MODULE;
    const auto copy = [&](const fs::path& lib) {
        fs::copy_file(module, lib / "korvane-metrics-tls.so");
    };
    const std::vector<Case> cases = {
        {"in place", copy, ""},
        {"missing, a copy only on LD_LIBRARY_PATH", [](const fs::path&) {},
         "No such file or directory"},
        {"a symbolic link",
         [&](const fs::path& lib) { fs::create_symlink(module, lib / "korvane-metrics-tls.so"); },
         "a symbolic link"},
        {"writable by others",
         [&](const fs::path& lib) {
             copy(lib);
             fs::permissions(lib / "korvane-metrics-tls.so", fs::perms::others_write,
                             fs::perm_options::add);
         },
         "the file is writable by others"},
        {"writable by its group",
         [&](const fs::path& lib) {
             copy(lib);
             fs::permissions(lib / "korvane-metrics-tls.so", fs::perms::group_write,
                             fs::perm_options::add);
         },
         "the file is writable by its group"},
        {"in a folder writable by others",
         [&](const fs::path& lib) {
             copy(lib);
             fs::permissions(lib, fs::perms::others_write, fs::perm_options::add);
         },
         "its folder is writable by others"},
        {"another user's",
         [&](const fs::path& lib) {
             copy(lib);
             ASSERT_EQ(chown((lib / "korvane-metrics-tls.so").c_str(), 65534, 65534), 0);
         },
         "the file is owned by user 65534", true},
        {"not a library",
         [](const fs::path& lib) { std::ofstream(lib / "korvane-metrics-tls.so") << "text\n"; },
         "cannot load the TLS module"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && geteuid() != 0) {
            continue; // only root gives a file away
        }
        const fs::path folder = freshFolder("tls-place");
        fs::create_directories(folder / "bin");
        fs::create_directories(folder / "lib/korvane");
        fs::copy_file(METRICS_PROGRAM, folder / "bin/korvane-metrics");
        c.place(folder / "lib/korvane");
        // A module where a search path would find it.
        fs::create_directories(folder / "elsewhere");
        copy(folder / "elsewhere");
        BackgroundChild program((folder / "bin/korvane-metrics").string(),
                                {"--web.listen-address", "127.0.0.1:0", "--web.config.file",
                                 (kits() / "tls.yml").string()},
                                {{"NVML_STANDIN_SCENARIO", (kits() / "scenario").string()},
                                 {"LD_LIBRARY_PATH", (folder / "elsewhere").string()}},
                                (folder / "out").string(), (folder / "err").string());
        ASSERT_TRUE(program.started());
        if (c.refusal.empty()) {
            EXPECT_TRUE(waitUntil([&] { return contains(folder / "err", "serving https://"); }))
                << readFile(folder / "err");
            program.requestStop();
            EXPECT_EQ(program.wait(5s), 0);
            continue;
        }
        EXPECT_EQ(program.wait(10s), 2) << readFile(folder / "err");
        const std::string err = readFile(folder / "err");
        EXPECT_NE(err.find("cannot load the TLS module " +
                           (folder / "lib/korvane/korvane-metrics-tls.so").string()),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find(c.refusal), std::string::npos) << err;
    }
}

// Without the module, a reload that would turn TLS on is refused with a
// warning that names it, and the run goes on serving plain HTTP.
TEST_F(TlsModule, AReloadToTlsWithoutItIsRefusedAndThePlainListenerStays) {
    const fs::path folder = freshFolder("tls-reload");
    fs::create_directories(folder / "bin");
    fs::copy_file(METRICS_PROGRAM, folder / "bin/korvane-metrics");
    std::ofstream(folder / "web.yml") << "http_server_config:\n  headers:\n    X-Run: plain\n";
    BackgroundChild program(
        (folder / "bin/korvane-metrics").string(),
        {"--web.listen-address", "127.0.0.1:0", "--web.config.file", (folder / "web.yml").string()},
        {{"NVML_STANDIN_SCENARIO", (kits() / "scenario").string()}}, (folder / "out").string(),
        (folder / "err").string());
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(waitUntil([&] { return contains(folder / "err", "serving http://"); }))
        << readFile(folder / "err");
    std::ofstream(folder / "web.yml") << "tls_server_config:\n  cert_file: " << (kits() / "c.pem")
                                      << "\n  key_file: " << (kits() / "k.pem") << "\n";
    ASSERT_EQ(kill(static_cast<pid_t>(program.pid()), SIGHUP), 0);
    EXPECT_TRUE(waitUntil([&] {
        return contains(folder / "err", "level=warn msg=\"web configuration not reloaded, the one "
                                        "in use kept: cannot load the TLS module");
    })) << readFile(folder / "err");
    program.requestStop();
    EXPECT_EQ(program.wait(5s), 0) << readFile(folder / "err");
}

} // namespace
