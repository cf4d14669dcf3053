// The system's per-process GPU memory counters (Windows' "GPU Process
// Memory": dedicated and shared usage, an instance per process and adapter)
// read into the devices' processes. Platform-neutral: the counters and the
// adapters are taken by collect's gpu_process_memory_<platform>.cpp and
// handed here as plain rows.
#pragma once

#include "collection.h"

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

// A display adapter's locally unique ID, as the system names it.
struct AdapterLuid {
    std::uint32_t high = 0;
    std::uint32_t low = 0;

    auto operator<=>(const AdapterLuid&) const = default;
};

// Where a GPU sits on the PCI bus.
struct PciLocation {
    std::uint32_t bus = 0;
    std::uint32_t device = 0;
    std::uint32_t function = 0;

    bool operator==(const PciLocation&) const = default;
};

// One display adapter of the system: its LUID and PCI location.
struct DisplayAdapter {
    AdapterLuid luid;
    PciLocation location;
};

// What an instance name says: "pid_N_luid_0xHHHHHHHH_0xLLLLLLLL_phys_P",
// the LUID's high part first.
struct CounterInstance {
    std::uint32_t pid = 0;
    AdapterLuid luid;
    std::uint32_t physical = 0;

    bool operator==(const CounterInstance&) const = default;
};
std::optional<CounterInstance> parseCounterInstance(std::string_view name);

// The bus, device and function of NVML's PCI bus ID ("00000000:01:00.0",
// the domain of 4 or 8 hex digits first).
std::optional<PciLocation> parsePciBusId(std::string_view busId);

// One instance's value of one counter.
struct CounterValue {
    std::string_view instance;
    std::uint64_t value = 0;
};

// Each process of gpus that the counters list on its GPU's adapter (the one
// at the GPU's PCI location, matched by bus, device and function) gets the
// adapter's dedicated bytes as memoryUsed where NVML gave none (NVML's figure
// stays where it gave one) and the shared bytes as memoryShared. A process's
// instances of one adapter (several physical parts of a linked adapter) are
// added up; names that are not instance names are ignored, and so is a GPU
// whose location matches no adapter, or more than one.
void applyProcessMemoryCounters(std::vector<GpuMetrics>& gpus,
                                std::span<const DisplayAdapter> adapters,
                                std::span<const CounterValue> dedicated,
                                std::span<const CounterValue> shared);
