// The long run's PCIe throughput reads, on a thread of their own: each
// nvmlDeviceGetPcieThroughput blocks about 20 ms in the driver (two a GPU),
// which would hold every poll up. Each poll hands the thread the devices to
// read and takes what its previous round read, so the figures are one poll
// old. Reads that answer "not supported", "no permission" or a call the
// library lacks are not asked again until the session changes; other
// failures come back with the samples.
#pragma once

#include "collection.h"
#include "nvml.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

class ThroughputThread {
  public:
    struct Device {
        unsigned int gpu = 0;
        nvmlDevice_t handle = nullptr;
    };
    struct Round {
        std::vector<std::pair<unsigned int, HealthSample>> samples; // by gpu
        std::vector<CollectError> errors;
    };

    ThroughputThread();
    ~ThroughputThread(); // stops after the read in flight
    ThroughputThread(const ThroughputThread&) = delete;
    ThroughputThread& operator=(const ThroughputThread&) = delete;

    // What the last round read, and the devices of session (a count of
    // NVML sessions) to read next; a new session forgets what the last one
    // refused.
    Round exchange(std::vector<Device> devices, std::uint64_t session);
    // Waits for the round in flight and reads nothing more until the next
    // exchange: before NVML is shut down.
    void pause();

  private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::vector<Device> next_;
    bool pending_ = false;
    bool busy_ = false;
    bool stop_ = false;
    bool abort_ = false; // paused: the round in flight ends after its current call
    std::uint64_t session_ = 0;
    std::vector<std::uint32_t> refused_; // gpu * 2 + direction, ascending
    Round done_;
    std::thread thread_; // last: starts once the rest is set
};
