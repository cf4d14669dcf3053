// The process table against the real /proc: a child in a session of its own,
// with a name holding a blank and a ')', is found, then gone once reaped.
#include "process_table.h"

#include <gtest/gtest.h>

#include <csignal>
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
    for (int low = 0; low <= 4; ++low) {
        EXPECT_EQ(processTable.count(low), 0U) << low; // IDs up to 4 are left out, init too
    }

    refreshProcessTable();
    EXPECT_TRUE(processTable.find(child) == processTable.end());
    EXPECT_FALSE(processTable.empty());
}

} // namespace
