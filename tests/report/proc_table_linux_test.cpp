// The process table against the real /proc: a child in a session of its own,
// with a name holding a blank and a ')', is found, then gone once reaped;
// low process IDs are kept.
#include "process_table.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(LinuxProcessTable, FindsAChildAndForgetsItOnceReaped) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setsid();
        prctl(PR_SET_NAME, "kv t)st (x", 0, 0, 0);
        const char byte = 1;
        if (write(ready[1], &byte, 1) != 1) {
            _exit(1); // the parent's read fails the test
        }
        for (;;) {
            pause();
        }
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);

    refreshProcessTable();
    const auto found = processTable.find(child);
    const bool present = found != processTable.end();
    const ProcessEntry entry = present ? found->second : ProcessEntry{};
    const auto ownSession = processTable.find(getpid());

    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);

    ASSERT_TRUE(present);
    EXPECT_EQ(entry.sessionId, static_cast<std::uint32_t>(child)); // setsid made it a leader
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
    EXPECT_TRUE(processTable.find(child) == processTable.end());
    EXPECT_FALSE(processTable.empty());
}

} // namespace
