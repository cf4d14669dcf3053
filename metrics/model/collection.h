// What one run of korvane-metrics collected, as plain data: filled from NVML
// and the OS by collectMetrics, turned into text by the exposition writer.
// Figures are kept as NVML gives them (bytes, percentages); the writer turns
// them into base units.
//
// A device keeps only its own figures of each of its processes; what belongs
// to the process itself (session, user, name) is kept once per run in
// Collection::processes, however many devices the process uses, so that
// thousands of processes on several devices stay small.
#pragma once

#include "families.h"
#include "gpu_allocation.h"
#include "mig.h"
#include "owner_labels.h"
#include "process_facts.h"
#include "xid.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// One NVML call that failed: its name, NVML's text for the status, and the
// device index when it was a device's call.
struct CollectError {
    std::string call;
    std::string error;
    std::optional<unsigned int> gpu;

    bool operator==(const CollectError&) const = default;
};

// A process's figures on one device.
struct DeviceProcess {
    // memoryUsed's value for "no figure": NVML's not-available value, which
    // is never a figure of its own.
    static constexpr std::uint64_t kNoMemory = ~std::uint64_t{0};

    std::uint32_t pid = 0;
    // Percentages (0 to 100) from the newest valid utilization sample, 0
    // without one.
    std::uint8_t smPercent = 0;
    std::uint8_t memoryPercent = 0;
    std::uint8_t encoderPercent = 0;
    std::uint8_t decoderPercent = 0;
    std::uint64_t memoryUsed = kNoMemory; // bytes
    // Bytes of the system's memory the GPU maps for the process, where the
    // system's counters tell (Windows), else kNoMemory.
    std::uint64_t memoryShared = kNoMemory;

    bool hasMemory() const { return memoryUsed != kNoMemory; }
    bool hasSharedMemory() const { return memoryShared != kNoMemory; }

    bool operator==(const DeviceProcess&) const = default;
};
static_assert(sizeof(DeviceProcess) == 24);

// What the OS and NVML say of a process, as the writer sees it.
struct ProcessIdentity {
    std::string_view name; // UTF-8: NVML's name, else the OS image name
    // The owner labels' values (see owner_labels.h), each empty when unknown
    // (all of them when the OS does not know the process).
    OwnerViews owner{};

    bool operator==(const ProcessIdentity&) const = default;
};

// The identity of every distinct process of a run, by pid: one small record
// a process, the names in one text, the owner labels' values interned (the
// processes of a user, a container or a job share them).
// Processes are added in ascending pid with their NVML name; the OS facts
// follow, as collection learns them.
class ProcessDirectory {
  public:
    // Adds pid, greater than every pid added before, with the name that
    // appendName appends to the text it is handed (nothing for no name), so
    // that a converted name is written straight into place.
    template <typename AppendName> void addWith(std::uint32_t pid, AppendName appendName) {
        Entry e;
        e.pid = pid;
        e.nameBegin = static_cast<std::uint32_t>(names_.size());
        appendName(names_);
        e.nameEnd = static_cast<std::uint32_t>(names_.size());
        entries_.push_back(e);
    }
    void add(std::uint32_t pid, std::string_view nvmlName = {}) {
        addWith(pid, [nvmlName](std::string& text) { text.append(nvmlName); });
    }

    // The owner labels' values and the image name of pid, added before
    // (others are ignored); its name becomes imageName where NVML gave none.
    // A value left out when empty that is longer than 255 bytes is dropped
    // (their shapes are far shorter).
    void setFacts(std::uint32_t pid, const OwnerValues& owner, std::string_view imageName);
    // The same from what the OS said of the process.
    void setFacts(std::uint32_t pid, const ProcessFacts& facts) {
        setFacts(pid, ownerValues(facts), facts.imageName);
    }

    // pid's identity; a pid never added has an empty one.
    ProcessIdentity find(std::uint32_t pid) const;

    // Finds the pids of one ascending list, such as a device's processes, in
    // one pass over the directory: each search goes on from where the last
    // one ended (a pid lower than the last one asked is searched from the
    // start).
    class Walk {
      public:
        explicit Walk(const ProcessDirectory& directory) : directory_(directory) {}
        ProcessIdentity find(std::uint32_t pid);

      private:
        const ProcessDirectory& directory_;
        std::size_t at_ = 0;
    };

    std::size_t size() const { return entries_.size(); }
    // Room for count processes, so that adding them never moves the records.
    void reserve(std::size_t count) { entries_.reserve(count); }

  private:
    struct Entry {
        std::uint32_t pid = 0;
        std::uint32_t nameBegin = 0; // names_[nameBegin, nameEnd)
        std::uint32_t nameEnd = 0;
        std::uint32_t owner = 0; // index into owners_, where 0 is none known
    };
    static_assert(sizeof(Entry) == 16);
    // The index of pid's entry, or size() when it has none.
    std::size_t indexOf(std::uint32_t pid) const;
    ProcessIdentity identity(std::size_t index) const;
    std::uint32_t internOwner(OwnerValues owner);

    std::vector<Entry> entries_; // ascending pid
    std::string names_;
    std::vector<OwnerValues> owners_{OwnerValues{}};
    std::unordered_multimap<std::size_t, std::uint32_t> ownersByHash_;
};

struct DeviceUtilization {
    std::uint32_t gpuPercent = 0;
    std::uint32_t memoryPercent = 0;

    bool operator==(const DeviceUtilization&) const = default;
};

// One sample of a device's health family (of the collectors health, errors,
// pcie, nvlink and pcie_throughput): the values of the family's labels after
// gpu and uuid, in the table's order, each text that lives as long as the
// program; the figure as NVML gives it, which the family's scale turns into
// its base unit.
struct HealthSample {
    Family family = Family::temperature;
    std::array<std::string_view, 2> labels{};
    std::uint64_t value = 0;

    bool operator==(const HealthSample&) const = default;
};

// What a GPU says of itself once a session, each empty where unknown: the
// labels of korvane_gpu_info beside its name and PCI bus ID.
struct GpuFacts {
    std::string vbiosVersion;
    std::string serial;
    std::string boardPartNumber;
    std::string_view persistenceMode; // "enabled", "disabled"
    std::string_view computeMode;     // "default", "exclusive_thread", ...
    std::string_view eccMode;         // "enabled", "disabled"
    std::string_view migMode;         // "enabled", "disabled"

    bool operator==(const GpuFacts&) const = default;
};

// The versions of the driver, of CUDA (as "12.2") and of NVML, each empty
// where unknown.
struct DriverVersions {
    std::string driver;
    std::string cuda;
    std::string nvml;

    bool operator==(const DriverVersions&) const = default;
};

// A MIG device of a GPU in MIG mode: its identity, memory and processes.
struct MigDevice {
    MigIdentity id;
    std::uint64_t memoryTotal = 0;
    std::uint64_t memoryFree = 0;
    std::uint64_t memoryUsed = 0;
    std::vector<DeviceProcess> processes; // ascending pid, each pid once

    bool operator==(const MigDevice&) const = default;
};

struct GpuMetrics {
    unsigned int index = 0;
    std::string uuid;     // UTF-8
    std::string name;     // UTF-8
    std::string pciBusId; // UTF-8
    GpuFacts facts;
    std::vector<HealthSample> health; // in the order read
    std::uint64_t memoryTotal = 0;
    std::uint64_t memoryFree = 0;
    std::uint64_t memoryUsed = 0;
    std::optional<DeviceUtilization> utilization; // none where NVML does not support it
    std::vector<DeviceProcess> processes;         // ascending pid, each pid once
    // In MIG mode (no per-process utilization then): its MIG devices, in
    // the order NVML lists them.
    bool migMode = false;
    std::vector<MigDevice> mig;
};

// The long-running mode's counters of one device, from its own figures:
// busy time per engine (SM, memory, encoder, decoder) in percent-microseconds
// from its utilization samples, and energy in millijoules; each none where
// the device does not report it.
struct DeviceUsage {
    unsigned int gpu = 0;
    std::string uuid;
    std::array<std::optional<std::uint64_t>, 4> busyPercentMicroseconds;
    std::optional<std::uint64_t> energyMillijoules;
    std::uint64_t createdMicros = 0; // when these counters started, since the epoch

    bool operator==(const DeviceUsage&) const = default;
};

struct Collection {
    bool up = true;                       // every device was collected
    bool nvmlOpen = true;                 // NVML was loaded and its session open through the poll
    Collectors collectors;                // families of collectors off are not written
    std::optional<DriverVersions> driver; // none before NVML was opened
    std::vector<CollectError> errors;
    std::uint64_t durationNanoseconds = 0;
    std::uint64_t timestampMicroseconds = 0; // since the epoch
    std::vector<GpuMetrics> gpus;            // ascending index; devices that failed are left out
    ProcessDirectory processes;              // every pid of gpus' processes
    std::vector<DeviceUsage> deviceUsage;    // the long-running mode's, in gpu order
    std::vector<XidCount> xidErrors;         // the long-running mode's, as published
    // What the kubelet says containers hold and it can allocate, with
    // --kubernetes.pod-resources; sorted.
    std::vector<GpuAllocation> allocations;
    std::vector<GpuAllocation> allocatable;
};
