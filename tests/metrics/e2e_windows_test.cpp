// Windows: --textfile against a reader that holds the old file open, as
// windows_exporter does while it reads (without FILE_SHARE_DELETE, so the
// replace is refused while the handle is open).
#include "metrics_run.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

namespace {

// Returns an open handle that the caller must close. Failure shows as INVALID_HANDLE_VALUE and not
// as null, which is why both tests compare with that value before they go on.
HANDLE openForReading(const fs::path& file) {
    return CreateFileW(file.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

const std::string kScenario = "device 0 name 0 \"T4\"\n";

TEST(MetricsTextfileWindows, ReplacesOnceTheReaderLetsGo) {
    const fs::path folder = freshFolder("heldBriefly");
    const fs::path file = folder / "korvane.prom";
    std::ofstream(file, std::ios::binary) << "old\n";
    const HANDLE reader = openForReading(file);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    // This thread alone closes the handle, about 150 ms after it starts. If the run reaches its
    // replace earlier, the first try is refused, and exit code 0 needs a later one.
    std::thread closer([reader] {
        Sleep(150);
        CloseHandle(reader);
    });
    const MetricsRun run = runMetrics("HeldBriefly", {"--textfile", file.string()}, kScenario);
    // Nothing between the thread's start and this join may return early: destroying a thread that
    // is still joinable ends the whole test program.
    closer.join();
    EXPECT_EQ(run.result.exitCode, 0) << run.result.ending << "\n" << run.result.err;
    EXPECT_EQ(readFile(file).rfind("# HELP korvane_up ", 0), 0U);
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"korvane.prom"});
}

TEST(MetricsTextfileWindows, GivesUpWhileTheReaderHoldsOn) {
    const fs::path folder = freshFolder("heldThroughout");
    const fs::path file = folder / "korvane.prom";
    std::ofstream(file, std::ios::binary) << "old\n";
    const HANDLE reader = openForReading(file);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    const MetricsRun run = runMetrics("HeldThroughout", {"--textfile", file.string()}, kScenario);
    // Closed only after the run has ended, so no try of the run can succeed.
    CloseHandle(reader);
    EXPECT_EQ(run.result.exitCode, 2) << run.result.ending;
    EXPECT_EQ(run.result.err.rfind("korvane-metrics: cannot replace ", 0), 0U) << run.result.err;
    EXPECT_EQ(readFile(file), "old\n");
    // The exact listing also proves that the failed run left no other file behind.
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"korvane.prom"});
}

} // namespace
