// Turning NVML's raw answers into a device's process list, and the run's
// processes into their directory. Pure functions of their input, so they are
// unit-tested with hand-made records.
#pragma once

#include "collection.h"
#include "nvml.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

struct ListedProcess {
    std::uint32_t pid = 0;
    std::optional<std::uint64_t> memoryUsed;

    bool operator==(const ListedProcess&) const = default;
};

// The compute and graphics lists merged by pid, in ascending pid. A process
// in both lists (most are, under Windows WDDM) keeps the larger of the memory
// figures it has; NVML's not-available value is no figure.
std::vector<ListedProcess> mergeProcessLists(std::span<const nvmlProcessInfo_v2_t> compute,
                                             std::span<const nvmlProcessInfo_v2_t> graphics);

// Each pid's newest sample, in ascending pid, sorted in samples' own room. A
// sample with any value above 100 is invalid and dropped before the newest
// is chosen; of samples with the same time stamp the later one in the array
// counts.
std::vector<UtilizationSample> newestSamples(std::vector<UtilizationSample> samples);

// The union of the listed processes and those with a sample, in ascending
// pid, with their memory and utilization, in a list of exactly that size.
std::vector<DeviceProcess> deviceProcesses(std::span<const ListedProcess> listed,
                                           std::span<const UtilizationSample> newest);

// Every pid of the devices' processes, ascending, each once.
std::vector<std::uint32_t> distinctPids(std::span<const GpuMetrics> gpus);

// Adds error unless the same call, text and device is already there, so the
// exposition never holds a series twice.
void addError(std::vector<CollectError>& errors, CollectError error);
