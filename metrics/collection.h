// What one run of korvane-metrics collected, as plain data: filled from NVML
// and the OS by collectMetrics, turned into text by the exposition writer.
// Figures are kept as NVML gives them (bytes, percentages); the writer turns
// them into base units.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One NVML call that failed: its name, NVML's text for the status, and the
// device index when it was a device's call.
struct CollectError {
    std::string call;
    std::string error;
    std::optional<unsigned int> gpu;

    bool operator==(const CollectError&) const = default;
};

struct ProcessMetrics {
    std::uint32_t pid = 0;
    std::optional<std::uint32_t> session;    // none when the OS does not know the process
    std::string user;                        // UTF-8, empty when unknown
    std::string name;                        // UTF-8: NVML's name, else the OS image name
    std::optional<std::uint64_t> memoryUsed; // bytes; none where NVML cannot tell
    // Percentages from the newest valid utilization sample, 0 without one.
    std::uint32_t smPercent = 0;
    std::uint32_t memoryPercent = 0;
    std::uint32_t encoderPercent = 0;
    std::uint32_t decoderPercent = 0;

    bool operator==(const ProcessMetrics&) const = default;
};

struct DeviceUtilization {
    std::uint32_t gpuPercent = 0;
    std::uint32_t memoryPercent = 0;

    bool operator==(const DeviceUtilization&) const = default;
};

struct GpuMetrics {
    unsigned int index = 0;
    std::string uuid;     // UTF-8
    std::string name;     // UTF-8
    std::string pciBusId; // UTF-8
    std::uint64_t memoryTotal = 0;
    std::uint64_t memoryFree = 0;
    std::uint64_t memoryUsed = 0;
    std::optional<DeviceUtilization> utilization; // none where NVML does not support it
    std::vector<ProcessMetrics> processes;        // ascending pid, each pid once
};

struct Collection {
    bool up = true; // every device was collected
    std::vector<CollectError> errors;
    std::uint64_t durationNanoseconds = 0;
    std::uint64_t timestampMicroseconds = 0; // since the epoch
    std::vector<GpuMetrics> gpus;            // ascending index; devices that failed are left out
};
