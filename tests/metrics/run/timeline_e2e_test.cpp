// korvane-metrics, run once, against a timeline scenario: the processes
// listed now and their newest samples reach the exposition. The clock starts
// a minute in, so that what ended before then must be left out.
#include "exposition.h"
#include "metrics_run.h"
#include "scenario_builder.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Pids that no OS process has (see tests/metrics/e2e_test.cpp).
constexpr std::uint32_t kTrainer = 99999996;
constexpr std::uint32_t kRenderer = 99999997;
constexpr std::uint32_t kIdle = 99999998;
constexpr std::uint32_t kGone = 99999999;

TEST(StandInTimelineRun, SamplesReachTheExposition) {
    const std::string scenario =
        ScenarioBuilder()
            .line("clock-offset", 60000)
            .device(0, "name", 0, quoted("Tesla T4"))
            .device(0, "pci", 0, quoted("00000000:3B:00.0"))
            .device(0, "memory", 0, 16106127360ULL, 15728640000ULL, 377487360ULL)
            .device(0, "process", kTrainer, 0, "end", 1048576)
            .device(0, "graphics-process", kRenderer, 0, "end", "na")
            .device(0, "process", kIdle, 0, "end", 4096)
            .device(0, "process", kGone, 0, 1000, 8)
            .device(0, "busy", kTrainer, 0, 1000, 99, 99, 99, 99)
            .device(0, "busy", kTrainer, 1000, "end", 37, 12, 3, 4)
            .device(0, "busy", kRenderer, 0, "end", 80, 50, 0, 0)
            .process(kTrainer, 0, "trainer");
    const MetricsRun run = runMetrics("TimelineRun", {}, scenario);
    ASSERT_EQ(run.result.exitCode, 0) << run.result.ending << "\n" << run.result.err;
    EXPECT_EQ(run.result.err, "");

    Collection c;
    GpuMetrics g;
    g.index = 0;
    g.uuid = "GPU-00000000-0000-0000-0000-000000000000";
    g.name = "Tesla T4";
    g.pciBusId = "00000000:3B:00.0";
    g.memoryTotal = 16106127360;
    g.memoryFree = 15728640000;
    g.memoryUsed = 377487360;
    g.utilization = DeviceUtilization{100, 62}; // 37 + 80 SM, 12 + 50 memory
    g.processes = {{kTrainer, 37, 12, 3, 4, 1048576},
                   {kRenderer, 80, 50, 0, 0, DeviceProcess::kNoMemory},
                   {kIdle, 0, 0, 0, 0, 4096}};
    c.gpus.push_back(g);
    c.processes.add(kTrainer, "trainer");
    c.processes.add(kRenderer);
    c.processes.add(kIdle);
    c.driver = kStandInDriver;
    EXPECT_EQ(masked(run.result.out, run.before, run.after), exposition(c));
    EXPECT_EQ(run.log.rfind("nvmlInit_v2", 0), 0U) << run.log;
}

// An outage at the start fails nvmlInit_v2; a device lost from the start
// fails its handle. Either way the run says so and exits 1.
TEST(StandInTimelineRun, OutageAndLostDeviceFailTheRun) {
    struct Case {
        const char* name;
        const char* scenario;
        CollectError error;
    };
    const Case cases[] = {
        {"TimelineOutage",
         "outage 0 end\ndevice 0 name 0 \"x\"\n",
         {"nvmlInit_v2", "Driver Not Loaded", std::nullopt}},
        {"TimelineLost", "device 0 lost 0\n", {"nvmlDeviceGetHandleByIndex_v2", "GPU is lost", 0U}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MetricsRun run = runMetrics(c.name, {}, c.scenario);
        EXPECT_EQ(run.result.exitCode, 1) << run.result.ending << "\n" << run.result.err;
        Collection failed;
        failed.up = false;
        failed.errors = {c.error};
        if (c.error.call != "nvmlInit_v2") {
            failed.driver = kStandInDriver;
        }
        EXPECT_EQ(masked(run.result.out, run.before, run.after), exposition(failed));
    }
}

} // namespace
