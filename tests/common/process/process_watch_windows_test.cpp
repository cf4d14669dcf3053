// The process watch against real processes: children running `delay`, each
// watched with the start time that lookUpProcesses found for it.
#include "process_facts.h"
#include "process_watch.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

namespace {

// A child running `delay 60`, ended and reaped by the test (or after its
// minute by itself).
class Child {
  public:
    Child() {
        std::wstring line = L"\"";
        for (const char* c = DELAY_PROGRAM; *c != '\0'; ++c) {
            line += static_cast<wchar_t>(*c == '/' ? '\\' : *c);
        }
        line += L"\" 60";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                           &startup, &info) != 0) {
            CloseHandle(info.hThread);
            process_ = info.hProcess;
            pid_ = info.dwProcessId;
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { reap(); }

    std::uint32_t pid() const { return pid_; }
    bool started() const { return process_ != nullptr; }

    // Ends the child, waits for it and lets go of its last handle here, so
    // that its pid may be taken by another.
    void reap() {
        if (process_ != nullptr) {
            TerminateProcess(process_, 1);
            WaitForSingleObject(process_, 10'000);
            CloseHandle(process_);
            process_ = nullptr;
        }
    }

  private:
    HANDLE process_ = nullptr;
    std::uint32_t pid_ = 0;
};

std::uint64_t startTimeOf(std::uint32_t pid) {
    std::uint64_t start = 0;
    const std::uint32_t pids[] = {pid};
    lookUpProcesses(pids, [&start](std::uint32_t, const ProcessFacts& f) { start = f.startTime; });
    return start;
}

TEST(WindowsProcessWatch, FollowsTheProcessNotItsPid) {
    Child first;
    Child second;
    ASSERT_TRUE(first.started() && second.started());
    const std::uint64_t firstStart = startTimeOf(first.pid());
    const std::uint64_t secondStart = startTimeOf(second.pid());
    ASSERT_NE(firstStart, 0U);
    ASSERT_NE(secondStart, 0U);

    ProcessWatch watch;
    watch.add(first.pid(), firstStart);
    watch.add(second.pid(), secondStart + 1); // a start time not its own: another process
    EXPECT_TRUE(watch.same(first.pid()));
    EXPECT_TRUE(watch.same(first.pid())) << "asking again";
    EXPECT_FALSE(watch.same(second.pid()));
    EXPECT_FALSE(watch.same(0xFFFFFFF0U)) << "not watched";
    const std::uint32_t pids[] = {first.pid(), second.pid(), 0xFFFFFFF0U, first.pid()};
    EXPECT_EQ(watch.same(pids), (std::vector<bool>{true, false, false, true})) << "all at once";

    watch.add(second.pid(), secondStart); // watched again, now with its own
    EXPECT_TRUE(watch.same(second.pid()));
    watch.remove(second.pid());
    EXPECT_FALSE(watch.same(second.pid())) << "no longer watched";

    first.reap();
    EXPECT_FALSE(watch.same(first.pid())) << "ended";
    watch.add(first.pid(), firstStart);
    EXPECT_FALSE(watch.same(first.pid())) << "added after it ended";
}

} // namespace
