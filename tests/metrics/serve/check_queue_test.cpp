// The password checks' queue: bounded, and a stop that does not wait for a
// check past its grace.
#include "check_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

// A job that runs until released.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    std::atomic<int> started{0};
    std::atomic<int> finished{0};

    std::function<void()> job() {
        return [this] {
            ++started;
            std::unique_lock<std::mutex> hold(lock);
            changed.wait(hold, [this] { return open; });
            ++finished;
        };
    }
    void release() {
        const std::lock_guard<std::mutex> hold(lock);
        open = true;
        changed.notify_all();
    }
};

TEST(CheckQueue, RefusesPastItsCapacity) {
    auto gate = std::make_shared<Gate>();
    CheckQueue queue(2);
    EXPECT_TRUE(queue.submit(gate->job()));
    EXPECT_TRUE(queue.submit(gate->job()));
    EXPECT_FALSE(queue.submit(gate->job()));
    EXPECT_EQ(queue.size(), 2U);
    gate->release();
    queue.stop(std::chrono::seconds(10));
}

TEST(CheckQueue, StopsWithoutWaitingForARunningCheckPastTheGrace) {
    auto gate = std::make_shared<Gate>();
    auto queue = std::make_unique<CheckQueue>(4);
    ASSERT_TRUE(queue->submit([gate] { gate->job()(); }));
    ASSERT_TRUE(queue->submit([gate] { gate->job()(); })); // dropped by the stop
    for (int i = 0; i < 500 && gate->started == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(gate->started, 1);
    queue->stop(std::chrono::milliseconds(50));
    EXPECT_EQ(gate->finished, 0) << "the stop waited for the running check";
    EXPECT_FALSE(queue->submit([] {}));
    queue.reset();
    gate->release(); // the running check ends on its own, after its queue
    for (int i = 0; i < 500 && gate->finished == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(gate->finished, 1);
    EXPECT_EQ(gate->started, 1) << "a waiting check ran after the stop";
}

} // namespace
