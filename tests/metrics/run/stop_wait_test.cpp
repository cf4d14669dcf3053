// The stop requests' wait, in this process: a deadline passes without a
// stop; a stop requested from another thread (as the signal handler, the
// console's handler thread or the service's control handler does) ends the
// wait at once; once requested, a stop stays requested; a wake ends one wait.
#include "stop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using std::chrono::steady_clock;

TEST(StopWait, EndsAtTheDeadlineElseAtTheRequest) {
    installStopHandlers();
    EXPECT_FALSE(stopRequested());
    const auto soon = steady_clock::now() + std::chrono::milliseconds(30);
    EXPECT_FALSE(waitForStopUntil(soon));
    EXPECT_GE(steady_clock::now(), soon) << "the wait ended before its deadline";

    std::thread requester([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        requestStop();
    });
    // A deadline far enough that only the request can end the wait.
    EXPECT_TRUE(waitForStopUntil(steady_clock::now() + std::chrono::seconds(20)));
    requester.join();
    EXPECT_TRUE(stopRequested());
    EXPECT_TRUE(waitForStopUntil(steady_clock::now() + std::chrono::seconds(20))) << "asked again";
    stopFinished();
}

// A wake (the poll thread's, after a poll) ends the wait early without a
// stop, once: one that comes before the wait is not lost, and the next wait
// runs to its deadline again.
TEST(StopWait, AWakeEndsOneWaitWithoutAStop) {
    installStopHandlers();
    wakeWait();
    EXPECT_FALSE(waitForStopUntil(steady_clock::now() + std::chrono::seconds(20)));
    EXPECT_FALSE(stopRequested());
    const auto soon = steady_clock::now() + std::chrono::milliseconds(30);
    EXPECT_FALSE(waitForStopUntil(soon));
    EXPECT_GE(steady_clock::now(), soon) << "a wake counted twice";

    std::thread waker([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        wakeWait();
    });
    EXPECT_FALSE(waitForStopUntil(steady_clock::now() + std::chrono::seconds(20)));
    waker.join();
    EXPECT_FALSE(stopRequested());
    stopFinished();
}

} // namespace
