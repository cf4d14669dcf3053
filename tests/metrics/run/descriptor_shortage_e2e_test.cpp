// A descriptor shortage in the middle of a long run (Linux): the program's
// soft RLIMIT_NOFILE lowered under what it holds, then given back, while
// processes appear on the stand-in. Afterwards every process is counted
// once, under its real user and session, and nothing is credited to an
// empty owner; known processes beyond the pidfds (their start time compared
// instead) are not taken for new ones.
#include "background_child.h"
#include "metrics_run.h"
#include "session_child.h"

#include <gtest/gtest.h>

#include <memory>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(DescriptorShortage, LeavesEveryProcessWithItsRealOwnerCountedOnce) {
    // A hard limit of 128 makes the split 16 connections and 16 pidfds: of
    // the 20 processes there from the start, 4 are checked by start time.
    // (The test process keeps the lower limit; ctest runs each test alone.)
    rlimit small{128, 128};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &small), 0);
    constexpr int kEarly = 20;
    constexpr int kLate = 4; // appear at 1.5 s, in the shortage
    std::vector<std::unique_ptr<SessionChild>> jobs;
    for (int i = 0; i < kEarly + kLate; ++i) {
        jobs.push_back(std::make_unique<SessionChild>("kv-fd-job"));
        ASSERT_TRUE(jobs.back()->started());
    }
    const fs::path folder = freshFolder("fd-shortage");
    const fs::path file = folder / "korvane.prom";
    std::ofstream scenario(folder / "scenario");
    scenario << "count 0 1\nsample-period 50\n";
    for (int i = 0; i < kEarly + kLate; ++i) {
        const auto pid = static_cast<std::uint32_t>(jobs[i]->pid());
        const std::string from = i < kEarly ? "0" : "1500";
        scenario << onGpu(0, pid, from, "end", 4096, from, "end", "2 0 0 0");
    }
    scenario.close();
    BackgroundChild program(METRICS_PROGRAM,
                            {"--textfile", file.string(), "--textfile.interval", "500ms",
                             "--poll-interval", "100ms", "--usage.hold", "0", "--usage.labels",
                             "user,session"},
                            {{"NVML_STANDIN_SCENARIO", (folder / "scenario").string()}},
                            (folder / "out").string(), (folder / "err").string());
    ASSERT_TRUE(program.started());
    const auto started = std::chrono::steady_clock::now();
    const auto waitUntil = [&started](double seconds) {
        while (std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() <
               seconds) {
            std::this_thread::sleep_for(20ms);
        }
    };
    const auto pid = static_cast<pid_t>(program.pid());
    // From 1 s to 3 s no descriptor can be opened: a soft limit under the
    // lowest descriptor free.
    waitUntil(1.0);
    const rlimit none{4, 128};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &none, nullptr), 0);
    waitUntil(3.0);
    const rlimit back{128, 128};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &back, nullptr), 0);

    // Every process under its owner, counted once; no empty owner.
    std::string text;
    bool all = false;
    while (!all &&
           std::chrono::steady_clock::now() - started < 15s) { // textfile every 0.5 s from 3 s
        std::this_thread::sleep_for(100ms);
        text = readFile(file);
        all = text.find("korvane_usage_processes_total{") != std::string::npos;
        for (const auto& job : jobs) {
            const std::string owner =
                "user=\"" + ownUser() + "\",session=\"" + std::to_string(job->pid()) + "\"";
            all = all && valueOf(text, "korvane_usage_processes_total", {owner}) == 1.0;
        }
    }
    EXPECT_TRUE(all) << text;
    EXPECT_EQ(text.find("user=\"\""), std::string::npos) << text;
    double counted = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("korvane_usage_processes_total{")) {
            counted += std::stod(line.substr(line.rfind(' ') + 1));
        }
    }
    EXPECT_EQ(counted, kEarly + kLate) << text;
    program.requestStop();
    EXPECT_EQ(program.wait(5s), 0);
}

} // namespace
