// The long run's poller on a thread of its own. NVML calls run there, and a
// hung driver may never return from one: the main thread, which waits for
// a stop, writes the textfile and reloads, never waits on them. The stop
// signals are kept off this thread (see shieldFromStopSignals).
#pragma once

#include "poller.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class PollThread {
  public:
    using Clock = std::chrono::steady_clock;
    // One poll at now and its publishing, on the poll thread.
    using Publish = std::function<void(Poller& poller, Clock::time_point now)>;

    // Polls at once, then at poller->nextPoll after each poll; published is
    // called after each.
    PollThread(std::unique_ptr<Poller> poller, Publish publish, std::function<void()> published);
    ~PollThread(); // stops and joins, however long the poll takes
    PollThread(const PollThread&) = delete;
    PollThread& operator=(const PollThread&) = delete;

    // Asks the thread to end after the poll it is in, if any; returns at once.
    void requestStop();
    // Waits until deadline for the thread's end (the poller gone, its NVML
    // session shut down on that thread): true when it ended and was joined;
    // false when a poll is still in NVML. The thread is then left as it is,
    // and the process must end without returning from main (endProcess).
    bool finish(Clock::time_point deadline);

  private:
    void run();

    std::unique_ptr<Poller> poller_;
    Publish publish_;
    std::function<void()> published_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool stopping_ = false;
    bool ended_ = false;
    std::thread thread_; // last: started once the rest is set
};
