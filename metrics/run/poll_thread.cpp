/*
 * Repeats poll, publish and sleep on one thread until asked to stop, then destroys the poller
 * there. lock_ guards stopping_, the request, and ended_, the reply; changed_ signals both, and
 * the lock is released around every call into the poller.
 */
#include "poll_thread.h"

#include "stop.h"

#include <utility>

PollThread::PollThread(std::unique_ptr<Poller> poller, Publish publish,
                       std::function<void()> published)
    : poller_(std::move(poller)), publish_(std::move(publish)), published_(std::move(published)),
      thread_([this] { run(); }) {}

PollThread::~PollThread() {
    requestStop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void PollThread::run() {
    shieldFromStopSignals();
    std::unique_lock<std::mutex> hold(lock_);
    while (!stopping_) {
        hold.unlock();
        const Clock::time_point now = Clock::now();
        publish_(*poller_, now);
        published_();
        const Clock::time_point next = poller_->nextPoll(now);
        hold.lock();
        (void)changed_.wait_until(hold, next, [this] { return stopping_; });
    }
    hold.unlock();
    poller_.reset(); // nvmlShutdown, here too: it is an NVML call
    hold.lock();
    ended_ = true;
    changed_.notify_all();
}

void PollThread::requestStop() {
    const std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
    changed_.notify_all();
}

bool PollThread::finish(Clock::time_point deadline) {
    requestStop();
    std::unique_lock<std::mutex> hold(lock_);
    // On false thread_ stays joinable, so this object's destructor would block in its join.
    if (!changed_.wait_until(hold, deadline, [this] { return ended_; })) {
        return false;
    }
    hold.unlock();
    thread_.join();
    return true;
}
