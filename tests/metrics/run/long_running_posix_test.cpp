// The long-running mode with real processes (Linux): a process that lives
// between two writes of the textfile is still counted under its user and
// session, and its pid listed again once it has ended is a new process.
#include "background_child.h"
#include "http_client.h"
#include "metrics_run.h"
#include "session_child.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <netinet/in.h>
#include <optional>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(LongRunningProcesses, ABriefProcessIsCountedUnderItsUserAndAReusedPidIsNew) {
    SessionChild job("kv-brief-job");
    ASSERT_TRUE(job.started());
    const std::string pid = std::to_string(job.pid());
    const fs::path folder = freshFolder("long-real");
    const fs::path file = folder / "korvane.prom";
    // Writes every 1.2 s: at about 0 and 1.2 s; the job is on the GPU from
    // 0.3 to 0.9 s only, then its pid again from 1.6 s, once the process
    // has ended.
    const auto jobPid = static_cast<std::uint32_t>(job.pid());
    std::ofstream(folder / "scenario")
        << "count 0 1\nsample-period 50\n"
        << onGpu(0, jobPid, "300", "900", 4096, "300", "900", "50 0 0 0") << "device 0 process "
        << pid << " 1600 end 0\n";
    BackgroundChild program(METRICS_PROGRAM,
                            {"--textfile", file.string(), "--textfile.interval", "1200ms",
                             "--poll-interval", "100ms", "--usage.hold", "500ms"},
                            {{"NVML_STANDIN_SCENARIO", (folder / "scenario").string()}},
                            (folder / "out").string(), (folder / "err").string());
    ASSERT_TRUE(program.started());
    const auto started = std::chrono::steady_clock::now();
    const auto since = [&started] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    while (since() < 1.1) {
        std::this_thread::sleep_for(20ms);
    }
    job.reap(); // between the job's two appearances
    std::string text;
    while (since() < 8 &&
           (text.find("korvane_usage_processes_total{gpu=\"0\"") == std::string::npos ||
            text.find("user=\"\"} 1") == std::string::npos)) {
        std::this_thread::sleep_for(20ms);
        text = readFile(file);
    }
    // Keyed by user alone: on Linux a session is every job, no label by default.
    const std::string owner = "user=\"" + ownUser() + "\"}";
    EXPECT_NE(text.find("korvane_usage_sm_busy_seconds_total{gpu=\"0\",uuid=\"GPU-"),
              std::string::npos)
        << text;
    // 50 % for 0.6 s, counted though no write saw the process.
    const auto busy =
        valueOf(text, "korvane_usage_sm_busy_seconds_total", {"user=\"" + ownUser() + "\"}"});
    ASSERT_TRUE(busy.has_value()) << text;
    EXPECT_NEAR(*busy, 0.3, 0.03 * 0.3 + 0.05);
    EXPECT_NE(text.find("korvane_usage_processes_total{gpu=\"0\",uuid=\"GPU-00000000-0000-0000-"
                        "0000-000000000000\"," +
                        owner + " 1\n"),
              std::string::npos)
        << text;
    // The same pid, no longer that process: a new process of another owner
    // (the OS knows nothing of it).
    EXPECT_NE(text.find("korvane_usage_processes_total{gpu=\"0\",uuid=\"GPU-00000000-0000-0000-"
                        "0000-000000000000\",user=\"\"} 1\n"),
              std::string::npos)
        << text;
    program.requestStop();
    EXPECT_EQ(program.wait(5s), 0);
}

// The address after "serving SCHEME://" in the program's standard error,
// once it is there (at most 10 s).
std::string servingAddress(const fs::path& err, const std::string& scheme) {
    const std::string mark = "serving " + scheme + "://";
    for (int i = 0; i < 500; ++i) {
        const std::string text = readFile(err);
        const std::size_t at = text.find(mark);
        if (at != std::string::npos) {
            const std::size_t begin = at + mark.size();
            return text.substr(begin, text.find("/metrics", begin) - begin);
        }
        std::this_thread::sleep_for(20ms);
    }
    return "";
}

std::string header(const std::string& address, const std::string& name) {
    HttpClient client;
    if (!client.connect(address)) {
        return "";
    }
    auto answer = client.get(request("GET", "/metrics"));
    return answer ? answer->header(name) : "";
}

// SIGHUP reads the web configuration again; it never stops the run.
TEST(LongRunningSignals, SighupReloadsTheWebConfigurationAndKeepsRunning) {
    const fs::path folder = freshFolder("long-sighup");
    std::ofstream(folder / "scenario") << "count 1 1\n";
    std::ofstream(folder / "web.yml") << "http_server_config:\n  headers:\n    X-Version: one\n";
    BackgroundChild program(METRICS_PROGRAM,
                            {"--web.listen-address", "127.0.0.1:0", "--web.config.file",
                             (folder / "web.yml").string(), "--poll-interval", "100ms"},
                            {{"NVML_STANDIN_SCENARIO", (folder / "scenario").string()}},
                            (folder / "out").string(), (folder / "err").string());
    ASSERT_TRUE(program.started());
    const std::string address = servingAddress(folder / "err", "http");
    ASSERT_FALSE(address.empty()) << readFile(folder / "err");
    EXPECT_EQ(header(address, "x-version"), "one");
    std::ofstream(folder / "web.yml") << "http_server_config:\n  headers:\n    X-Version: two\n";
    ASSERT_EQ(kill(static_cast<pid_t>(program.pid()), SIGHUP), 0);
    std::string seen;
    for (int i = 0; i < 250 && seen != "two"; ++i) {
        std::this_thread::sleep_for(20ms);
        seen = header(address, "x-version");
    }
    EXPECT_EQ(seen, "two") << readFile(folder / "err");
    EXPECT_NE(readFile(folder / "err").find("web configuration reloaded"), std::string::npos);
    program.requestStop();
    EXPECT_EQ(program.wait(5s), 0) << "SIGHUP ended the run";
}

TEST(LongRunningSignals, AnnouncesHttpsWithTls) {
    const fs::path folder = freshFolder("long-https");
    std::ofstream(folder / "scenario") << "count 1 1\n";
    auto made = runChild("/usr/bin/openssl",
                         {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                          "/CN=localhost", "-keyout", (folder / "k.pem").string(), "-out",
                          (folder / "c.pem").string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    std::ofstream(folder / "web.yml") << "tls_server_config:\n  cert_file: c.pem\n"
                                         "  key_file: k.pem\n";
    BackgroundChild program(
        METRICS_PROGRAM,
        {"--web.listen-address", "127.0.0.1:0", "--web.config.file", (folder / "web.yml").string()},
        {{"NVML_STANDIN_SCENARIO", (folder / "scenario").string()}}, (folder / "out").string(),
        (folder / "err").string());
    ASSERT_TRUE(program.started());
    EXPECT_FALSE(servingAddress(folder / "err", "https").empty()) << readFile(folder / "err");
    program.requestStop();
    EXPECT_EQ(program.wait(5s), 0);
}

// The textfile keeps its own pace, whatever the poller's: with a poll every
// 2 s, whose publishes wake the writing thread between two writes, it is
// still rewritten every 100 ms, never waiting for the next poll.
TEST(LongRunningTextfile, RewrittenAtItsIntervalBetweenPolls) {
    const fs::path folder = freshFolder("long-pace");
    const fs::path file = folder / "korvane.prom";
    std::ofstream(folder / "scenario") << "count 0 1\ndevice 0 name 0 \"T4\"\n";
    BackgroundChild program(
        METRICS_PROGRAM,
        {"--textfile", file.string(), "--textfile.interval", "100ms", "--poll-interval", "2s"},
        {{"NVML_STANDIN_SCENARIO", (folder / "scenario").string()}}, (folder / "out").string(),
        (folder / "err").string());
    ASSERT_TRUE(program.started());
    // Each write seen by its modification time; the longest stretch without
    // one over three polls.
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    long long lastWrite = -1;
    std::optional<Clock::time_point> lastSeen;
    Clock::duration longest{};
    while (Clock::now() < start + 4500ms) {
        struct stat facts {};
        if (::stat(file.c_str(), &facts) == 0) {
            const long long written =
                facts.st_mtim.tv_sec * 1'000'000'000LL + facts.st_mtim.tv_nsec;
            if (written != lastWrite) {
                if (lastSeen) {
                    longest = std::max(longest, Clock::now() - *lastSeen);
                }
                lastWrite = written;
                lastSeen = Clock::now();
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(lastSeen) << readFile(folder / "err");
    EXPECT_LT(longest, 1s) << std::chrono::duration<double>(longest).count()
                           << " s without a write";
    program.requestStop();
    EXPECT_EQ(program.wait(5s), 0);
}

struct HangCase {
    const char* label;
    bool textfile;
    bool listener;
    const char* hang; // the stand-in's hang line
    bool polled;      // a poll was published before the hang
};

void PrintTo(const HangCase& c, std::ostream* out) {
    *out << c.label;
}

class StopDuringAHang : public testing::TestWithParam<HangCase> {};

// An NVML call that does not return for a day, at the first poll or after a
// few: SIGTERM still ends the run within about 2 s with exit 0, the
// listener closed, the textfile and its lock removed.
TEST_P(StopDuringAHang, ExitsSoonWithNothingLeft) {
    const HangCase& c = GetParam();
    const fs::path folder = freshFolder(std::string("stop-hang-") + c.label);
    const fs::path output = folder / "out";
    fs::create_directories(output);
    const fs::path file = output / "korvane.prom";
    std::ofstream(folder / "scenario") << "count 0 1\n" << c.hang << "\n";
    std::vector<std::string> args = {"--poll-interval", "100ms"};
    if (c.textfile) {
        args.insert(args.end(), {"--textfile", file.string(), "--textfile.interval", "100ms"});
    }
    if (c.listener) {
        args.insert(args.end(), {"--web.listen-address", "127.0.0.1:0"});
    }
    BackgroundChild program(METRICS_PROGRAM, args,
                            {{"NVML_STANDIN_SCENARIO", (folder / "scenario").string()}},
                            (folder / "stdout").string(), (folder / "err").string());
    ASSERT_TRUE(program.started());
    std::string address;
    if (c.listener) {
        address = servingAddress(folder / "err", "http");
        ASSERT_FALSE(address.empty()) << readFile(folder / "err");
    }
    // Well into the hang: the textfile written (when a poll came before
    // it), the last poll's figures served.
    std::this_thread::sleep_for(1500ms);
    if (c.textfile) {
        EXPECT_EQ(fs::exists(file), c.polled) << readFile(folder / "err");
        EXPECT_EQ(fs::exists(output / "korvane.prom.lock"), c.polled);
    }
    if (c.listener && c.polled) {
        HttpClient client;
        ASSERT_TRUE(client.connect(address));
        const auto answer = client.get(request("GET", "/metrics"));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
    }
    program.requestStop();
    EXPECT_EQ(program.wait(10s), 0) << readFile(folder / "err");
    EXPECT_LT(program.stopSeconds(), 2.0);
    std::cout << "stopped " << program.stopSeconds() << " s after SIGTERM\n";
    EXPECT_EQ(namesIn(output), std::vector<std::string>{});
    EXPECT_NE(readFile(folder / "err")
                  .find("level=warn msg=\"stopped while an NVML call had not "
                        "returned: not waited for\""),
              std::string::npos)
        << readFile(folder / "err");
    if (c.listener) {
        HttpClient client;
        EXPECT_FALSE(client.connect(address)) << "still listening";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StopDuringAHang,
    testing::Values(HangCase{"TextfileAtOpen", true, false, "hang 0 end", false},
                    HangCase{"ListenerAtOpen", false, true, "hang 0 end", false},
                    HangCase{"BothAtOpen", true, true, "hang 0 end", false},
                    HangCase{"TextfileMidPoll", true, false, "hang 700 end", true},
                    HangCase{"ListenerMidPoll", false, true, "hang 700 end", true},
                    HangCase{"BothMidPoll", true, true, "hang 700 end", true}),
    [](const testing::TestParamInfo<HangCase>& info) { return info.param.label; });

// A port free a moment ago on 127.0.0.1.
unsigned short freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    (void)bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    (void)getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// Socket activation as systemd does it, through systemd-socket-activate
// (Debian's systemd package): the program serves on the socket it is given.
TEST(LongRunningSignals, ServesOnTheSocketSystemdPasses) {
    const char* activate = "/usr/bin/systemd-socket-activate";
    if (!fs::exists(activate)) {
        GTEST_SKIP() << "no systemd-socket-activate here";
    }
    const fs::path folder = freshFolder("long-socket");
    std::ofstream(folder / "scenario") << "count 1 1\n";
    const std::string address = "127.0.0.1:" + std::to_string(freePort());
    BackgroundChild program(activate,
                            {"-l", address, "-E",
                             "NVML_STANDIN_SCENARIO=" + (folder / "scenario").string(),
                             METRICS_PROGRAM, "--web.systemd-socket"},
                            {}, (folder / "out").string(), (folder / "err").string());
    ASSERT_TRUE(program.started());
    std::optional<HttpAnswer> answer;
    for (int i = 0; i < 250 && !(answer && answer->status == 200); ++i) {
        HttpClient client;
        if (client.connect(address)) {
            answer = client.get(request("GET", "/metrics"));
        }
        if (!(answer && answer->status == 200)) {
            std::this_thread::sleep_for(20ms);
        }
    }
    ASSERT_TRUE(answer) << readFile(folder / "err");
    EXPECT_EQ(answer->status, 200);
    EXPECT_NE(answer->body.find("korvane_up 1"), std::string::npos) << answer->body;
    // The start message may come after the first answer: the listener
    // serves from the moment it has the socket.
    const std::string serving = "serving http://" + address;
    for (int i = 0; i < 250 && readFile(folder / "err").find(serving) == std::string::npos; ++i) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(readFile(folder / "err").find(serving), std::string::npos)
        << readFile(folder / "err");
    program.requestStop();
    EXPECT_EQ(program.wait(5s), 0);
}

} // namespace
