// Windows: Ctrl-C at the console requests the stop. The test gives itself a
// console of its own and sends the event to every process on it (itself).
// (Wine 8 sends Ctrl-C but refuses Ctrl-Break, and has no way to send the
// console's close, logoff or shutdown.)
#include "stop.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>

namespace {

TEST(StopConsoleWindows, CtrlCRequestsTheStop) {
    (void)FreeConsole();
    ASSERT_TRUE(AllocConsole()) << GetLastError();
    installStopHandlers();
    ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << GetLastError();
    EXPECT_TRUE(waitForStopUntil(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
    EXPECT_TRUE(stopRequested());
    stopFinished();
    (void)FreeConsole();
}

} // namespace
