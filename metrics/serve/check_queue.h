// The password checks' own thread and its bounded queue. bcrypt takes tens
// of milliseconds to seconds and cannot be interrupted: stop drops the
// waiting checks and waits for the running one only up to a grace, then
// leaves it to finish on its own (a job must then touch nothing but what it
// owns).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

class CheckQueue {
  public:
    explicit CheckQueue(std::size_t capacity);
    ~CheckQueue();
    CheckQueue(const CheckQueue&) = delete;
    CheckQueue& operator=(const CheckQueue&) = delete;

    // False when the queue is full or stopped: the job is not run.
    bool submit(std::function<void()> job);

    // How many jobs wait or run.
    std::size_t size() const;

    void stop(std::chrono::milliseconds grace);

  private:
    struct Inner;
    std::shared_ptr<Inner> inner_;
    std::thread thread_;
};
