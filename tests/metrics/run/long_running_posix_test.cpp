// The long-running mode with real processes (Linux): a process that lives
// between two writes of the textfile is still counted under its user and
// session, and its pid listed again once it has ended is a new process.
#include "background_child.h"
#include "metrics_run.h"
#include "session_child.h"

#include <gtest/gtest.h>

#include <pwd.h>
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
    BackgroundChild program(
        METRICS_PROGRAM,
        {"--textfile", file.string(), "--textfile.interval", "1200ms", "--poll-interval", "100ms"},
        {{"NVML_STANDIN_SCENARIO", (folder / "scenario").string()}}, (folder / "out").string(),
        (folder / "err").string());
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
            text.find("user=\"\",session=\"\"} 1") == std::string::npos)) {
        std::this_thread::sleep_for(20ms);
        text = readFile(file);
    }
    const std::string owner = "user=\"" + ownUser() + "\",session=\"" + pid + "\"}";
    EXPECT_NE(text.find("korvane_usage_sm_busy_seconds_total{gpu=\"0\",uuid=\"GPU-"),
              std::string::npos)
        << text;
    // 50 % for 0.6 s, counted though no write saw the process.
    const auto busy = valueOf(text, "korvane_usage_sm_busy_seconds_total",
                              {"user=\"" + ownUser() + "\"", "session=\"" + pid + "\""});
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
                        "0000-000000000000\",user=\"\",session=\"\"} 1\n"),
              std::string::npos)
        << text;
    program.requestStop();
    EXPECT_EQ(program.wait(5s), 0);
}

} // namespace
