/*
 * Runs submitted jobs one at a time, in order, on a thread started by the constructor. The
 * caller's side and that thread share one Inner, whose lock guards the queue and both flags.
 * submit adds a job and wakes the thread; stop empties the queue, then waits a bounded time for
 * the running job before it joins or detaches the thread.
 */
#include "check_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>

struct CheckQueue::Inner {
    std::size_t capacity;
    mutable std::mutex lock;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<std::function<void()>> jobs;
    bool running = false;
    bool stopping = false;

    void serve() {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            wake.wait(hold, [this] { return stopping || !jobs.empty(); });
            if (stopping) {
                break;
            }
            std::function<void()> job = std::move(jobs.front());
            jobs.pop_front();
            running = true;
            hold.unlock();
            job();
            job = nullptr; // what it holds goes before the queue says idle
            hold.lock();
            running = false;
        }
        running = false;
        idle.notify_all();
    }
};

CheckQueue::CheckQueue(std::size_t capacity) : inner_(std::make_shared<Inner>()) {
    inner_->capacity = capacity;
    // The thread keeps its own reference to Inner, so the state outlives this object if stop has
    // to detach.
    thread_ = std::thread([inner = inner_] { inner->serve(); });
}

CheckQueue::~CheckQueue() {
    stop(std::chrono::seconds(1));
}

bool CheckQueue::submit(std::function<void()> job) {
    {
        const std::lock_guard<std::mutex> hold(inner_->lock);
        // The running job counts too: with a capacity of 2, one running and one waiting refuse a
        // third.
        if (inner_->stopping ||
            inner_->jobs.size() + (inner_->running ? 1 : 0) >= inner_->capacity) {
            return false;
        }
        inner_->jobs.push_back(std::move(job));
    }
    inner_->wake.notify_one();
    return true;
}

std::size_t CheckQueue::size() const {
    const std::lock_guard<std::mutex> hold(inner_->lock);
    return inner_->jobs.size() + (inner_->running ? 1 : 0);
}

void CheckQueue::stop(std::chrono::milliseconds grace) {
    if (!thread_.joinable()) {
        return;
    }
    // Declared outside the locked block, so that the dropped jobs are destroyed after the lock is
    // released.
    std::deque<std::function<void()>> dropped;
    bool finished = false;
    {
        std::unique_lock<std::mutex> hold(inner_->lock);
        inner_->stopping = true;
        dropped.swap(inner_->jobs);
        inner_->wake.notify_all();
        finished = inner_->idle.wait_for(hold, grace, [this] { return !inner_->running; });
    }
    if (finished) {
        thread_.join();
    } else {
        thread_.detach(); // it holds inner_ and its job; it ends after the job
    }
}
