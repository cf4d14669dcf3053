// The process table against the real /proc: a child in a session of its own,
// with a name holding a blank and a ')', is found, then gone once reaped;
// low process IDs are kept.
#include "process_table.h"

#include <gtest/gtest.h>

#include "session_child.h"

#include <string>
#include <unistd.h>

namespace {

TEST(LinuxProcessTable, FindsAChildAndForgetsItOnceReaped) {
    SessionChild child("kv t)st (x");
    ASSERT_TRUE(child.started());

    refreshProcessTable();
    const auto found = processTable.find(child.pid());
    const bool present = found != processTable.end();
    const ProcessEntry entry = present ? found->second : ProcessEntry{};
    const auto ownSession = processTable.find(getpid());

    const pid_t reaped = child.pid();
    child.reap();

    ASSERT_TRUE(present);
    EXPECT_EQ(entry.sessionId, static_cast<std::uint32_t>(reaped)); // setsid made it a leader
    EXPECT_TRUE(entry.imageName == L"kv t)st (x");
    ASSERT_NE(ownSession, processTable.end());
    EXPECT_EQ(ownSession->second.sessionId, static_cast<std::uint32_t>(getsid(0)));
    // Low IDs are real processes on Linux (in a container PID 1 is often the
    // GPU job itself): every one that exists is kept.
    for (int low = 1; low <= 4; ++low) {
        const std::string stat = "/proc/" + std::to_string(low) + "/stat";
        EXPECT_EQ(processTable.count(low), access(stat.c_str(), R_OK) == 0 ? 1U : 0U) << low;
    }
    EXPECT_EQ(processTable.count(0), 0U);

    refreshProcessTable();
    EXPECT_TRUE(processTable.find(reaped) == processTable.end());
    EXPECT_FALSE(processTable.empty());
}

} // namespace
