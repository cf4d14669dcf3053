// The long run's NVML events, where NVML gives them (Linux): every GPU of the
// session registered on one event set for critical XID errors and
// double-bit ECC errors, as far as it supports them, and the set waited on
// by a thread of its own (NVML's calls on one set are not thread-safe) with
// a bounded wait, so that a stop never waits longer than that. Each event
// is logged once as a warning when it arrives, an XID with its meaning, and
// handed to the poller at its next poll (take). On Windows, where NVML
// documents events as unsupported, nothing is started and nothing arrives.
#pragma once

#include "nvml.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// An XID error as it arrived.
struct XidEvent {
    unsigned int gpu = 0;
    std::string uuid;
    std::uint64_t xid = 0;

    bool operator==(const XidEvent&) const = default;
};

class EventWatch {
  public:
    // The longest wait in NVML, and so the longest a stop waits for the
    // thread.
    static constexpr std::chrono::milliseconds kWait{200};

    struct Gpu {
        nvmlDevice_t handle = nullptr;
        unsigned int index = 0;
        std::string uuid;

        bool operator==(const Gpu&) const = default;
    };

    EventWatch();
    ~EventWatch(); // stops
    EventWatch(const EventWatch&) = delete;
    EventWatch& operator=(const EventWatch&) = delete;

    // The GPUs of the open session to watch, all those identified so far:
    // the first call of a session starts the thread, which registers the
    // GPUs it has not registered yet at its next wake.
    void watch(std::vector<Gpu> gpus);
    // Before the session's nvmlShutdown: the thread ended, the set freed.
    // The events not taken yet are kept.
    void stop();
    // The XID errors that arrived since the last call, in order.
    std::vector<XidEvent> take();

  private:
    struct State;
    std::unique_ptr<State> state_;
};
