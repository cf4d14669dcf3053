// The exporter's own families, and its process figures read from hand-made
// /proc texts.
#include "exporter_metrics.h"

#include <gtest/gtest.h>

namespace {

// /proc/self/stat of a process named "a (b) c", fields 14/15 utime 250 and
// stime 130 ticks, 22 starttime 4200, 23 vsize, 24 rss 1500 pages.
constexpr const char* kStat =
    "4242 (a (b) c) S 1 4242 4242 0 -1 4194560 900 0 0 0 250 130 0 0 20 0 3 0 4200 "
    "123456789 1500 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
// The soft limit, 1024, is the one expected as the maximum of open files; the hard limit beside it
// differs so that a mix-up shows.
constexpr const char* kLimits =
    "Limit                     Soft Limit           Hard Limit           Units     \n"
    "Max cpu time              unlimited            unlimited            seconds   \n"
    "Max open files            1024                 524288               files     \n";
// The btime line is the boot time in seconds since the epoch. The process's start is counted from
// it.
constexpr const char* kSystemStat = "cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n";

TEST(ExporterMetrics, ReadsTheProcessFromProc) {
    // The last three arguments are the open descriptors, the clock ticks per second and the page
    // size. The process name holds spaces and brackets, so the fields come out right only when
    // counted from the last closing bracket.
    const auto p = exporterProcessFromProc(kStat, kLimits, kSystemStat, 7, 100, 4096);
    ASSERT_TRUE(p);
    // 250 + 130 = 380 ticks at 100 a second are 3.8 s.
    EXPECT_EQ(p->cpuMicros, 3'800'000U);
    // 4200 ticks are 42 s after boot, added to 1700000000.
    EXPECT_EQ(p->startEpochMicros, 1'700'000'042'000'000U);
    EXPECT_EQ(p->virtualBytes, 123456789U);
    EXPECT_EQ(p->residentBytes, 1500U * 4096);
    EXPECT_EQ(p->openFds, 7U);
    EXPECT_EQ(p->maxFds, 1024U);
    // Ticks that are no whole number of microseconds are rounded down.
    EXPECT_EQ(exporterProcessFromProc(kStat, kLimits, kSystemStat, 0, 300, 4096)->cpuMicros,
              1'266'666U);
}

TEST(ExporterMetrics, NothingWhenAFigureIsMissing) {
    // Ends at field 15, so the CPU time is there but the start time, size and pages are not. One
    // missing figure voids the whole result; no partly filled one is returned.
    const std::string shortStat = "4242 (x) S 1 4242 4242 0 -1 4194560 900 0 0 0 250 130";
    EXPECT_FALSE(exporterProcessFromProc(shortStat, kLimits, kSystemStat, 7, 100, 4096));
    // The remaining calls each spoil one input: no line for open files, no btime, no bracketed
    // name, and a tick rate of zero, which could not be divided by.
    EXPECT_FALSE(exporterProcessFromProc(kStat, "Max cpu time 1 1 s\n", kSystemStat, 7, 100, 4096));
    EXPECT_FALSE(exporterProcessFromProc(kStat, kLimits, "cpu 1 2 3\n", 7, 100, 4096));
    EXPECT_FALSE(exporterProcessFromProc("no name here", kLimits, kSystemStat, 7, 100, 4096));
    EXPECT_FALSE(exporterProcessFromProc(kStat, kLimits, kSystemStat, 7, 0, 4096));
}

TEST(ExporterMetrics, FileTimesBecomeUnixMicroseconds) {
    // Windows file times count steps of 100 ns from the year 1601, and this number is the start of
    // 1970 on that scale.
    EXPECT_EQ(unixMicrosOfFileTime(116'444'736'000'000'000), 0U);
    // 15 steps are 1.5 us, cut to 1.
    EXPECT_EQ(unixMicrosOfFileTime(116'444'736'000'000'000 + 15), 1U);
    // A time before 1970 gives 0; a plain unsigned subtraction would wrap to a huge number.
    EXPECT_EQ(unixMicrosOfFileTime(1), 0U);
}

TEST(ExporterMetrics, TheFamiliesOfABuildAndItsProcess) {
    const BuildInfo build{"1.2.0", "abc\"def", "GNU 12.2.0"};
    // Without process figures only the build family is written. The quote in the revision shows
    // that these labels are escaped too.
    EXPECT_EQ(exporterExposition(build, std::nullopt),
              "# HELP korvane_build_info A metric with a constant '1' value labeled by the "
              "version, revision and compiler korvane-metrics was built from.\n"
              "# TYPE korvane_build_info gauge\n"
              "korvane_build_info{version=\"1.2.0\",revision=\"abc\\\"def\",compiler=\"GNU "
              "12.2.0\"} 1\n");
    ExporterProcess p;
    p.cpuMicros = 1'250'000;
    p.startEpochMicros = 1'700'000'000'500'000;
    p.residentBytes = 8 << 20;
    p.virtualBytes = 1 << 30;
    p.openFds = 9;
    p.maxFds = 1024;
    const std::string text = exporterExposition(build, p);
    // Each text joins the TYPE line to its sample, so the two must be neighbours and the value
    // exact: 1250000 us read 1.25, and 8 << 20 bytes read 8388608.
    for (const char* line : {
             "# TYPE process_cpu_seconds_total counter\nprocess_cpu_seconds_total 1.25\n",
             "# TYPE process_max_fds gauge\nprocess_max_fds 1024\n",
             "# TYPE process_open_fds gauge\nprocess_open_fds 9\n",
             "# TYPE process_resident_memory_bytes gauge\nprocess_resident_memory_bytes 8388608\n",
             "# TYPE process_start_time_seconds gauge\nprocess_start_time_seconds 1700000000.5\n",
             "# TYPE process_virtual_memory_bytes gauge\nprocess_virtual_memory_bytes 1073741824\n",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
    }
    // OpenMetrics: the counter's family without _total, its time counted
    // from the start; the gauges as they are; no end (the caller's).
    const std::string open = exporterExposition(build, p, MetricsFormat::OpenMetrics);
    EXPECT_NE(open.find("# HELP process_cpu_seconds Total user and system CPU time spent in "
                        "seconds.\n# TYPE process_cpu_seconds counter\n"
                        "process_cpu_seconds_total 1.25\n"
                        "process_cpu_seconds_created 1700000000.5\n"),
              std::string::npos)
        << open;
    EXPECT_EQ(open.find("# EOF"), std::string::npos);
    // The CPU counter comes before this family, and everything from here to the end is gauges.
    // Comparing the two tails therefore proves that the formats agree on all of them.
    const std::size_t gauges = text.find("# HELP process_max_fds");
    ASSERT_NE(gauges, std::string::npos);
    EXPECT_EQ(open.substr(open.find("# HELP process_max_fds")), text.substr(gauges));
}

} // namespace
