// MIG devices against the GPU stand-in: a GPU in MIG mode with three
// instances of two profiles, processes in each, one instance replaced by
// another mid-run; with GPM (each instance's SM activity shared among its
// owners) and without (no busy time for them). The poller runs in the
// test's process on the stand-in's clock set by hand.
#include "collect.h"
#include "exposition.h"
#include "poller.h"
#include "scenario_builder.h"
#include "standin_control.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1ULL << 20;
constexpr std::uint64_t kGiB = 1ULL << 30;

// An A100 40GB in MIG mode: two 1g.5gb instances (GPU instances 1 and 2) and
// a 2g.10gb one (3) that gives way at 20 s to a 3g.20gb one (5) in its slot.
// GPU instance 1 is 60 % active throughout, 3 is 40 % until it goes; 5 is idle.
std::string scenarioOf(bool gpm) {
    ScenarioBuilder s;
    s.device(0, "memory", 0, 40960 * kMiB, 40960 * kMiB, 0).device(0, "mig-mode", 1);
    s.device(0, "mig", 0, 1, 0, 1, 1, 4864, 0, "end");
    s.device(0, "mig", 1, 2, 0, 1, 1, 4864, 0, "end");
    s.device(0, "mig", 2, 3, 0, 2, 2, 9856, 0, 20'000);
    s.device(0, "mig", 2, 5, 0, 3, 3, 19968, 20'000, "end");
    s.device(0, "mig-process", 0, 101, 0, "end", kGiB);
    s.device(0, "mig-process", 0, 102, 0, "end", kGiB / 2);
    s.device(0, "mig-process", 1, 103, 0, "end", kGiB);
    s.device(0, "mig-process", 2, 104, 0, 20'000, 2 * kGiB);
    s.device(0, "mig-process", 2, 105, 20'000, "end", 3 * kGiB);
    // Samples of a process the parent GPU would give if asked: it must not be.
    s.device(0, "busy", 101, 0, "end", 50, 0, 0, 0);
    s.device(0, "gpm-support", gpm ? 1 : 0);
    s.device(0, "gpm", 1, 0, "end", 60).device(0, "gpm", 3, 0, 20'000, 40);
    return s;
}

const Poller::Clock::time_point kBase = Poller::Clock::time_point{} + 1000h;

// The exposition after polls every second over [0, until] ms; every pid
// is a user of its own.
std::string run(bool gpm, std::uint64_t until) {
    const std::string name = std::string("mig-") + (gpm ? "gpm" : "plain") + ".scenario";
    const std::filesystem::path path = std::filesystem::path(COLLECT_WORK_DIR) / name;
    std::ofstream(path, std::ios::binary) << scenarioOf(gpm);
    standInScenario(path.string());
    Poller poller(1s, 1h, kAllOwnerLabels,
                  [](std::span<const std::uint32_t> pids,
                     const ProcessFactsSink& found) -> std::vector<std::uint32_t> {
                      for (const std::uint32_t pid : pids) {
                          ProcessFacts f;
                          f.user = "user-" + std::to_string(pid);
                          f.startTime = 1;
                          found(pid, f);
                      }
                      return {};
                  });
    Collection last;
    for (std::uint64_t ms = 0; ms <= until; ms += 1000) {
        standInClock(ms);
        last = poller.poll(kBase + std::chrono::milliseconds(ms), standInEpochAtZero() + ms * 1000);
        EXPECT_TRUE(last.up) << ms;
    }
    const std::vector<UsageRow> rows = poller.usage().rows();
    return exposition(last, &rows);
}

// The values of the samples of family name whose labels hold every one of
// parts (each as `key="value"`).
std::vector<double> values(const std::string& text, const std::string& name,
                           const std::vector<std::string>& parts) {
    std::vector<double> found;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(name + "{", 0) != 0) {
            continue;
        }
        const std::size_t close = line.rfind('}');
        const std::string labels = line.substr(0, close);
        bool all = true;
        for (const std::string& p : parts) {
            all = all && labels.find(p) != std::string::npos;
        }
        if (all) {
            found.push_back(std::stod(line.substr(close + 2)));
        }
    }
    return found;
}

double one(const std::string& text, const std::string& name,
           const std::vector<std::string>& parts) {
    const std::vector<double> v = values(text, name, parts);
    EXPECT_EQ(v.size(), 1U) << name << " " << (parts.empty() ? "" : parts[0]);
    return v.empty() ? -1 : v[0];
}

std::string gi(unsigned int id) {
    return "gpu_instance=\"" + std::to_string(id) + "\"";
}
std::string user(unsigned int pid) {
    return "user=\"user-" + std::to_string(pid) + "\"";
}

TEST(MigStandIn, InstancesTheirProcessesAndAReconfiguration) {
    for (const bool gpm : {true, false}) {
        SCOPED_TRACE(gpm ? "GPM" : "no GPM");
        const std::string t = run(gpm, 30'000);
        // Each instance of now with its profile, memory and processes; the
        // one replaced is gone from the gauges.
        const std::string parent = "gpu=\"0\",uuid=\"GPU-00000000-0000-0000-0000-000000000000\"";
        EXPECT_EQ(one(t, "korvane_mig_memory_total_bytes",
                      {parent, gi(1), "compute_instance=\"0\"", "mig_profile=\"1g.5gb\""}),
                  4864.0 * kMiB);
        EXPECT_EQ(one(t, "korvane_mig_memory_used_bytes", {gi(1)}), 1.5 * kGiB);
        EXPECT_EQ(one(t, "korvane_mig_memory_free_bytes", {gi(1)}), 4864.0 * kMiB - 1.5 * kGiB);
        EXPECT_EQ(one(t, "korvane_mig_memory_total_bytes", {gi(2), "mig_profile=\"1g.5gb\""}),
                  4864.0 * kMiB);
        EXPECT_EQ(one(t, "korvane_mig_memory_used_bytes", {gi(5), "mig_profile=\"3g.20gb\""}),
                  3.0 * kGiB);
        EXPECT_TRUE(values(t, "korvane_mig_memory_total_bytes", {gi(3)}).empty());
        EXPECT_EQ(values(t, "korvane_mig_memory_total_bytes", {}).size(), 3U);
        EXPECT_EQ(one(t, "korvane_mig_process_memory_used_bytes",
                      {gi(1), "mig_uuid=\"MIG-", "pid=\"102\"", user(102)}),
                  0.5 * kGiB);
        EXPECT_TRUE(values(t, "korvane_mig_process_memory_used_bytes", {"pid=\"104\""}).empty());
        // Per-process utilization is not asked on a GPU in MIG mode, and the
        // parent's own series have none of the instances' processes.
        EXPECT_EQ(t.find("korvane_process_"), std::string::npos);
        EXPECT_EQ(t.find("korvane_usage_"), std::string::npos);

        // Memory held per owner per instance, the replaced instance's kept.
        const std::string held = "korvane_mig_usage_memory_used_byte_seconds_total";
        EXPECT_NEAR(one(t, held, {gi(1), user(101)}) / kGiB, 30, 1.01);
        EXPECT_NEAR(one(t, held, {gi(3), "mig_profile=\"2g.10gb\"", user(104)}) / kGiB, 2 * 20,
                    2.01);
        EXPECT_NEAR(one(t, held, {gi(5), "mig_profile=\"3g.20gb\"", user(105)}) / kGiB, 3 * 10,
                    3.01);

        const std::string busy = "korvane_mig_usage_sm_busy_seconds_total";
        if (!gpm) {
            EXPECT_EQ(t.find(busy), std::string::npos);
            continue;
        }
        // GPU instance 1's 18 s of SM activity (60 % of 30 s) shared by its
        // two processes; instance 3's 40 % until it went (about 8 s); none on
        // the idle one.
        const double a = one(t, busy, {gi(1), user(101)});
        const double b = one(t, busy, {gi(1), user(102)});
        EXPECT_NEAR(a + b, 18, 0.61);
        EXPECT_NEAR(a, b, 0.01);
        EXPECT_NEAR(one(t, busy, {gi(3), user(104)}), 8, 0.41);
        EXPECT_EQ(one(t, busy, {gi(5), user(105)}), 0);
        EXPECT_EQ(one(t, busy, {gi(2), user(103)}), 0);
    }
}

// A one-shot run reads the same: the instances of now, their processes,
// no per-process utilization.
TEST(MigStandIn, AOneShotRunReadsTheInstancesOfNow) {
    const std::filesystem::path path =
        std::filesystem::path(COLLECT_WORK_DIR) / "mig-once.scenario";
    std::ofstream(path, std::ios::binary) << scenarioOf(false);
    standInScenario(path.string());
    for (const std::uint64_t ms : {10'000, 25'000}) {
        standInClock(ms);
        const Collection c = collectMetrics(Collectors{});
        ASSERT_TRUE(c.up);
        const std::string t = exposition(c);
        const unsigned int third = ms < 20'000 ? 3 : 5;
        EXPECT_EQ(values(t, "korvane_mig_memory_total_bytes", {}).size(), 3U) << ms;
        EXPECT_EQ(values(t, "korvane_mig_memory_total_bytes", {gi(third)}).size(), 1U) << ms;
        EXPECT_EQ(one(t, "korvane_mig_process_memory_used_bytes",
                      {gi(third), "pid=\"" + std::to_string(ms < 20'000 ? 104 : 105) + "\""}),
                  (ms < 20'000 ? 2.0 : 3.0) * kGiB);
        EXPECT_EQ(t.find("korvane_process_"), std::string::npos) << ms;
    }
}

} // namespace
