// The health families end to end, a one-shot run of the program against the
// GPU stand-in: each collector off makes none of its NVML calls and leaves
// every other call as it was (the stand-in's call counts), the exposition
// passes promtool's checks, and the 470 library's symbol set falls back to
// the older calls.
#include "metrics_run.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

namespace {

// A GPU that answers every health key.
const char* const kScenario = R"(
device 0 temperature 60
device 0 memory-temperature 55
device 0 threshold-slowdown 90
device 0 power-usage 71500
device 0 power-limit 250000
device 0 power-limit-min 100000
device 0 power-limit-max 300000
device 0 clock-sm 1590
device 0 max-clock-sm 2100
device 0 fan 0 30
device 0 pstate 2
device 0 clock-reasons 0x40
device 0 violation-power 1000
device 0 ecc-mode 1
device 0 ecc-corrected-volatile 1
device 0 retired-single-bit 1
device 0 retired-pending 0
device 0 remapped-correctable 1
device 0 pcie-generation 4
device 0 pcie-max-generation 4
device 0 pcie-replays 1
device 0 pcie-sent-bytes 1000
device 0 pcie-tx-throughput 5
device 0 nvlink 0 up 1
device 0 nvlink 0 replay 1
device 0 nvlink 0 sent 1
)";

// What one run left behind. A call that was not made may have no entry in counts, so look names up
// with find or count and take a missing one as zero.
struct CountedRun {
    ChildResult result;
    std::map<std::string, unsigned long> counts; // calls by name
};

CountedRun countedRun(const std::string& name, const std::vector<std::string>& args,
                      const std::string& program = METRICS_PROGRAM, Environment extra = {}) {
    const std::string base = std::string(METRICS_WORK_DIR) + "/" + name;
    // The temporary stream closes at the end of this statement, so the scenario is wholly on disk
    // before the child starts.
    std::ofstream(base + ".scenario", std::ios::binary) << kScenario;
    // Counts left by an earlier run would otherwise be read as this run's if the child ended
    // without writing any. Removing a file that is not there is no error.
    std::filesystem::remove(base + ".counts");
    extra.emplace_back("NVML_STANDIN_SCENARIO", base + ".scenario");
    extra.emplace_back("NVML_STANDIN_COUNTS", base + ".counts");
    CountedRun run;
    run.result = runChild(program, args, extra);
    std::istringstream lines(readFile(base + ".counts"));
    std::string call;
    unsigned long n = 0;
    // The file holds pairs of a name and a number; reading stops at the end or at the first pair
    // that does not parse.
    while (lines >> call >> n) {
        run.counts[call] = n;
    }
    return run;
}

// One run with all the collectors on is the baseline, and a run with one collector off is compared
// with it call by call. The counts can be compared exactly because both are single runs on the
// same scenario.
TEST(Collectors, EachOffMakesNoneOfItsCallsAndLeavesTheOthers) {
    const CountedRun all = countedRun("collectors-all", {"--collector.pcie_throughput"});
    ASSERT_EQ(all.result.exitCode, 0) << all.result.err;
    // Turning a collector off may lower this call's count without bringing it to zero, so it is
    // held to an upper bound instead of an exact number.
    const std::set<std::string> fieldsShared{"nvmlDeviceGetFieldValues"};
    // gone lists the calls that must vanish with the collector. A call that another collector also
    // makes does not belong here, as its count would stay above zero.
    const struct {
        const char* collector;
        std::set<std::string> gone;
    } cases[] = {
        {"processes",
         {"nvmlDeviceGetComputeRunningProcesses_v2", "nvmlDeviceGetGraphicsRunningProcesses_v2",
          "nvmlDeviceGetProcessUtilization"}},
        {"health",
         {"nvmlDeviceGetTemperature", "nvmlDeviceGetTemperatureThreshold",
          "nvmlDeviceGetPowerUsage", "nvmlDeviceGetEnforcedPowerLimit",
          "nvmlDeviceGetPowerManagementLimitConstraints", "nvmlDeviceGetClockInfo",
          "nvmlDeviceGetMaxClockInfo", "nvmlDeviceGetNumFans", "nvmlDeviceGetFanSpeed_v2",
          "nvmlDeviceGetPerformanceState", "nvmlDeviceGetSupportedClocksEventReasons",
          "nvmlDeviceGetCurrentClocksEventReasons", "nvmlDeviceGetViolationStatus"}},
        {"errors",
         {"nvmlDeviceGetTotalEccErrors", "nvmlDeviceGetRetiredPages_v2",
          "nvmlDeviceGetRetiredPagesPendingStatus", "nvmlDeviceGetRemappedRows"}},
        {"pcie",
         {"nvmlDeviceGetCurrPcieLinkGeneration", "nvmlDeviceGetCurrPcieLinkWidth",
          "nvmlDeviceGetMaxPcieLinkGeneration", "nvmlDeviceGetMaxPcieLinkWidth",
          "nvmlDeviceGetPcieReplayCounter"}},
        {"nvlink", {"nvmlDeviceGetNvLinkState", "nvmlDeviceGetNvLinkErrorCounter"}},
        {"pcie_throughput", {"nvmlDeviceGetPcieThroughput"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.collector);
        // Without this check a misspelt name, or a call the scenario never provokes, would pass
        // below as zero calls.
        for (const std::string& call : c.gone) {
            EXPECT_GT(all.counts.count(call), 0U) << call << " never called with all on";
        }
        // pcie_throughput is off by default: the others are turned off beside it on.
        std::vector<std::string> args{std::string("--no-collector.") + c.collector};
        // Naming pcie_throughput both on and off would be a usage error, so its own case passes
        // the --no- form alone.
        if (std::string_view(c.collector) != "pcie_throughput") {
            args.emplace_back("--collector.pcie_throughput");
        }
        const CountedRun off = countedRun(std::string("collectors-no-") + c.collector, args);
        ASSERT_EQ(off.result.exitCode, 0) << off.result.err;
        // A baseline call missing from the other run counts as 0, so it fails the exact comparison
        // unless it is listed in gone.
        for (const auto& [call, n] : all.counts) {
            const auto found = off.counts.find(call);
            const unsigned long now = found == off.counts.end() ? 0 : found->second;
            if (c.gone.count(call) != 0) {
                EXPECT_EQ(now, 0U) << call;
            } else if (fieldsShared.count(call) != 0) {
                EXPECT_LE(now, n) << call;
            } else {
                EXPECT_EQ(now, n) << call;
            }
        }
    }
}

#ifndef _WIN32 // promtool and a shell are the Linux host's
TEST(Collectors, TheExpositionPassesPromtool) {
    const std::string promtool = "/usr/bin/promtool";
    if (!std::filesystem::exists(promtool)) {
        GTEST_SKIP() << "no promtool";
    }
    const std::string out = std::string(METRICS_WORK_DIR) + "/collectors-promtool.prom";
    const CountedRun run =
        countedRun("collectors-promtool", {"--collector.pcie_throughput", "--textfile", out});
    ASSERT_EQ(run.result.exitCode, 0) << run.result.err;
    // promtool reads the metrics from its standard input, and the shell is there for the
    // redirection.
    const ChildResult check = runChild("/bin/sh", {"-c", promtool + " check metrics < " + out});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    // Any message fails the test, even one printed with exit code 0.
    EXPECT_EQ(check.out + check.err, "");
}
#endif

#ifdef R470_STANDIN_DIR
// The 470 library lacks the clocks-event and fan-count calls: the throttle
// call and the single fan's call answer in their place, and the run is
// clean.
TEST(Collectors, The470SymbolSetFallsBackToTheOlderCalls) {
    const CountedRun run = countedRun("collectors-r470", {}, METRICS_RELEASE_PROGRAM,
                                      {libraryPathEntry(R470_STANDIN_DIR)});
    ASSERT_EQ(run.result.exitCode, 0) << run.result.err;
    EXPECT_GT(run.counts.count("nvmlDeviceGetCurrentClocksThrottleReasons"), 0U);
    EXPECT_GT(run.counts.count("nvmlDeviceGetFanSpeed"), 0U);
    const std::string& text = run.result.out;
    const std::string gpu0 = "{gpu=\"0\",uuid=\"GPU-00000000-0000-0000-0000-000000000000\"";
    // The scenario's clock-reasons 0x40 must come out as this reason at 1, which shows that the
    // older call's bits are read the same way.
    EXPECT_NE(
        text.find("korvane_gpu_clock_event_active" + gpu0 + ",reason=\"hw_thermal_slowdown\"} 1\n"),
        std::string::npos)
        << text;
    // The scenario's fan speed of 30 percent is exported as the ratio 0.3.
    EXPECT_NE(text.find("korvane_gpu_fan_speed_ratio" + gpu0 + ",fan=\"0\"} 0.3\n"),
              std::string::npos);
    EXPECT_NE(text.find("korvane_gpu_temperature_celsius" + gpu0 + "} 60\n"), std::string::npos);
    // Calls absent from the library must not be reported as errors once the older ones have
    // answered.
    EXPECT_EQ(text.find("korvane_error_info"), std::string::npos) << text;
}
#endif

} // namespace
