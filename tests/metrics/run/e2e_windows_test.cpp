// Windows: the owner of the program's own process, and --textfile against a
// reader that holds the old file open, as windows_exporter does while it
// reads (without FILE_SHARE_DELETE, so the replace is refused while the
// handle is open).
#include "metrics_run.h"
#include "text.h"

#include <windows.h>
#define SECURITY_WIN32
#include <security.h>

#include <gtest/gtest.h>

#include <thread>

namespace {

HANDLE openForReading(const fs::path& file) {
    return CreateFileW(file.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

const std::string kScenario = "device 0 name 0 \"T4\"\n";

// The program runs as this test's account: its user is "DOMAIN\user" as
// the OS names that account (under Wine, the computer's name and the Unix
// user), the backslash escaped in the label.
TEST(MetricsOwnerWindows, IsTheAccountTheProcessRunsAs) {
    wchar_t account[512];
    ULONG length = 512;
    ASSERT_TRUE(GetUserNameExW(NameSamCompatible, account, &length));
    std::string escaped;
    appendUtf8(escaped, std::wstring_view(account, length));
    for (std::size_t at = escaped.find('\\'); at != std::string::npos;
         at = escaped.find('\\', at + 2)) {
        escaped.insert(at, 1, '\\');
    }
    const MetricsRun run = runMetrics("OwnerWindows", {}, "device 0 compute-process self na\n");
    ASSERT_EQ(run.result.exitCode, 0) << run.result.ending << "\n" << run.result.err;
    const std::string expected = "pid=\"" + std::to_string(run.result.pid) + "\",session=\"" +
                                 std::to_string(currentSessionId()) + "\",user=\"" + escaped +
                                 "\",name=\"";
    EXPECT_NE(run.result.out.find(expected), std::string::npos) << expected << "\nnot in\n"
                                                                << run.result.out;
}

TEST(MetricsTextfileWindows, ReplacesOnceTheReaderLetsGo) {
    const fs::path folder = freshFolder("heldBriefly");
    const fs::path file = folder / "korvane.prom";
    std::ofstream(file, std::ios::binary) << "old\n";
    const HANDLE reader = openForReading(file);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    std::thread closer([reader] {
        Sleep(150);
        CloseHandle(reader);
    });
    const MetricsRun run = runMetrics("HeldBriefly", {"--textfile", file.string()}, kScenario);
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
    CloseHandle(reader);
    EXPECT_EQ(run.result.exitCode, 2) << run.result.ending;
    EXPECT_EQ(run.result.err.rfind("korvane-metrics: cannot replace ", 0), 0U) << run.result.err;
    EXPECT_EQ(readFile(file), "old\n");
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"korvane.prom"});
}

} // namespace
