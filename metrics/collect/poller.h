// The long-running mode's NVML session: opened once, each device's identity
// read once, and at every poll only what changes (memory, utilization, the
// process lists, the samples newer than the newest already taken, the
// device's own utilization samples and energy counter). Known processes cost
// one cheap check a poll; the OS is asked about new ones only. Each poll
// hands what it read to the usage accountant (usage_accountant.h), which
// credits the device counters and the owners' usage counters. When NVML
// fails as a whole the session is shut down and opened again with a bounded
// backoff.
#pragma once

#include "collection.h"
#include "driver_events.h"
#include "event_watch.h"
#include "gpu_process_memory.h"
#include "health_reads.h"
#include "mig_reads.h"
#include "nvml_reads.h"
#include "process_facts.h"
#include "process_watch.h"
#include "throughput_thread.h"
#include "usage_accountant.h"
#include "xid.h"

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

class Poller {
  public:
    using Clock = std::chrono::steady_clock;

    // What the OS says of processes (lookUpProcesses; a test gives its own):
    // the facts of the pids it knows, and returned the pids it could not
    // read now.
    using FactsLookUp = std::function<std::vector<std::uint32_t>(std::span<const std::uint32_t>,
                                                                 const ProcessFactsSink&)>;

    // ownerLabels: the labels that key the usage counters (see owner_labels.h).
    Poller(std::chrono::milliseconds pollInterval, std::chrono::milliseconds usageRetention,
           OwnerLabelSet ownerLabels = kAllOwnerLabels, FactsLookUp lookUp = lookUpProcesses);
    ~Poller(); // shuts the session down
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // One poll at now: the collection of what it saw (up false with the
    // errors when NVML or a device failed).
    Collection poll(Clock::time_point now);
    // The same with the wall clock given: now as microseconds since the
    // epoch, the time stamp of the collection and of the samples asked for.
    Collection poll(Clock::time_point now, std::uint64_t epochMicros);

    // When the next poll is due after the one at `last`: one interval on, or
    // the backoff while NVML cannot be opened.
    Clock::time_point nextPoll(Clock::time_point last) const;

    // The most descriptors the check of known processes may hold (see
    // ProcessWatch::limitHeld).
    void limitWatches(std::size_t most) { watch_.limitHeld(most); }

    const UsageBook& usage() const { return accountant_.usage(); }
    const UsageAccountant& accountant() const { return accountant_; }

    // The collectors read from the next poll on (the defaults until set).
    void setCollectors(const Collectors& on) { collectors_ = on; }

    // Watches the GPUs' events from the next poll on (see event_watch.h):
    // each poll's collection then carries the XID counters, a code new on
    // a GPU at 0 for hold.
    void watchEvents(std::chrono::milliseconds hold) { eventHold_ = hold; }

  private:
    struct Device {
        GpuMetrics identity; // index, uuid, name, PCI bus ID; no processes
        nvmlDevice_t handle = nullptr;
        bool identified = false;
        unsigned long long lastSeen = 0;                 // newest sample time stamp taken
        NvmlReads::StateDetail detail;                   // of this poll
        std::array<unsigned int, kEngines> sampleRoom{}; // samples the driver keeps, by type
        HealthSession health;                            // of session healthSession
        std::uint64_t healthSession = 0;
        // MIG: the mode (read once a session, of session migSession), the
        // MIG devices of this poll with their SM activity where GPM
        // measures it, and the GPM samples.
        bool migMode = false;
        std::uint64_t migSession = 0;
        std::vector<MigRead> mig;
        std::vector<std::optional<std::uint32_t>> migActivity;
        GpmSampler gpm;
    };
    struct Known {
        std::uint64_t startTime = 0;
        std::string nvmlName; // empty for none
        bool osKnows = false;
        // Its facts could not be read (out of descriptors, say): asked again
        // at every poll, and left out of the usage counters until read.
        bool pending = false;
        ProcessFacts facts;
        OwnerValues owner; // of facts
    };

    bool open(Collection& c, Clock::time_point now);
    void close(Clock::time_point now);
    void retryLater(Clock::time_point now);
    // Of pids, those to ask the OS about: new, unread before, or ended.
    std::vector<std::uint32_t> toAsk(const std::vector<std::uint32_t>& pids);
    void learnProcesses(const std::vector<std::uint32_t>& pids, NvmlReads& reads);
    void readDeviceFigures(Device& device, NvmlReads& reads, std::uint64_t nowMicros);
    void adopt(Device& device, GpuMetrics fresh);
    void rebaseClock(std::uint64_t nowMicros);
    bool pollDevice(Device& device, NvmlReads& reads, std::uint64_t nowMicros, GpuMetrics& g);
    void account(Collection& c, NvmlReads& reads, Clock::time_point now, std::uint64_t nowMicros);
    void takeThroughput(Collection& c);
    void countEvents(Collection& c, Clock::time_point now, std::uint64_t nowMicros);
    void readMig(Device& device, NvmlReads& reads, GpuMetrics& g);
    void creditMig(const GpuMetrics& g, Clock::time_point now, std::uint64_t nowMicros);
    // Frees every device's GPM samples, before the session closes.
    void releaseGpm();

    std::chrono::milliseconds interval_;
    std::chrono::milliseconds retention_;
    FactsLookUp lookUp_;
    bool libraryOpen_ = false;
    bool open_ = false;
    std::chrono::milliseconds backoff_;
    Clock::time_point retryAt_{};
    std::vector<CollectError> openErrors_; // why the last opening failed
    std::vector<Device> devices_;
    Collectors collectors_;
    std::uint64_t session_ = 0;                    // NVML sessions opened
    DriverVersions driverVersions_;                // of the open session
    std::unique_ptr<ThroughputThread> throughput_; // with the pcie_throughput collector
    std::map<std::string, Device> away_;           // GPUs gone from their index, by UUID
    std::optional<std::uint64_t> lastWall_;        // the previous poll's wall time, microseconds
    std::optional<std::uint64_t> steppedFrom_;     // the wall time before a step back
    std::uint64_t stampLimit_ = 0;                 // driver time stamps above it are not taken
    std::unordered_map<std::uint32_t, Known> known_;
    ProcessWatch watch_;
    UsageAccountant accountant_;
    DriverEvents events_;       // outages, recoveries and lost GPUs, logged once each
    GpuProcessMemory counters_; // the system's per-process memory, where NVML has none
    std::optional<std::chrono::milliseconds> eventHold_; // events watched
    EventWatch eventWatch_;
    std::vector<EventWatch::Gpu> watchedGpus_; // handed to eventWatch_ in this session
    XidBook xids_;
    // Buffers of every poll, kept for the next.
    std::vector<ProcessOwnerFacts> owners_;
    std::vector<std::uint32_t> watched_;
    std::array<std::vector<DeviceSample>, kEngines> samples_;
};
