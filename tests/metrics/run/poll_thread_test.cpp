// The poll thread in this process, with a publish of the test's own in
// place of NVML: it polls at once and then at the poller's pace; a stop
// ends it and joins it; a publish that does not return is left, and the
// stop says so by its deadline.
#include "poll_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace {

using namespace std::chrono_literals;
using Clock = PollThread::Clock;

// A poller that is never asked to poll: no NVML is opened.
std::unique_ptr<Poller> idlePoller(std::chrono::milliseconds interval) {
    return std::make_unique<Poller>(interval, 1h);
}

TEST(PollThread, PollsAtOnceThenAtThePollersPaceAndStopsBetweenPolls) {
    std::atomic<int> polls{0};
    std::atomic<int> published{0};
    PollThread thread(
        idlePoller(1h), [&polls](Poller&, Clock::time_point) { ++polls; }, [&] { ++published; });
    const auto until = Clock::now() + 10s;
    while (published.load() == 0 && Clock::now() < until) {
        std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(polls.load(), 1) << "one poll an hour";
    EXPECT_EQ(published.load(), 1);
    // The wait for the next poll ends at the stop.
    EXPECT_TRUE(thread.finish(Clock::now() + 10s));
    EXPECT_EQ(polls.load(), 1);
}

TEST(PollThread, AStuckPollIsLeftAtTheDeadline) {
    std::mutex lock;
    std::condition_variable changed;
    bool released = false;
    std::atomic<bool> inPoll{false};
    auto thread = std::make_unique<PollThread>(
        idlePoller(10ms),
        [&](Poller&, Clock::time_point) {
            inPoll = true;
            std::unique_lock<std::mutex> hold(lock);
            changed.wait(hold, [&] { return released; });
        },
        [] {});
    const auto until = Clock::now() + 10s;
    while (!inPoll.load() && Clock::now() < until) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(inPoll.load());
    const auto asked = Clock::now();
    EXPECT_FALSE(thread->finish(asked + 200ms));
    EXPECT_GE(Clock::now(), asked + 200ms);
    // The call returns after all: the thread ends instead of polling again.
    {
        const std::lock_guard<std::mutex> hold(lock);
        released = true;
    }
    changed.notify_all();
    EXPECT_TRUE(thread->finish(Clock::now() + 10s));
}

} // namespace
