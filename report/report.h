// The run driver, the device report and the per-device process report.
#pragma once

#include "nvml.h"
#include "output.h"

#include <cstdint>
#include <string_view>

enum class OutputMode { Standard, Wide };

struct DeviceContext {
    OutputMode mode;
    std::uint32_t deviceCount;
    std::uint32_t deviceIndex;
    nvmlDevice_t device;
    std::uint64_t totalMemory; // bytes
};

// Wide mode only for exactly one argument equal to "wide".
OutputMode parseOutputMode(int argc, const char* const* argv);

// The whole run: returns the exit status, 0 when every device was walked.
int runKorvane(int argc, const char* const* argv, Output& out);

// One device's process entries and closing line. Never fails the run.
void reportProcesses(const DeviceContext& context, Output& out);

// The entry of one process, in the layout of the mode: named by NVML's
// narrow name when NVML gave one, else by the wide fallback.
struct ProcessLine {
    std::int32_t pid;
    std::int32_t sessionId; // -1 when the process is not in the table
    bool namedByNvml;
    std::string_view nvmlName;
    std::wstring_view fallbackName;
    const UtilizationSample* sample;
};
void writeProcessEntry(const ProcessLine& line, std::uint64_t totalMemory, OutputMode mode,
                       Output& out);

// The MiB share of the device's memory that a memory percentage stands for.
constexpr std::uint64_t memoryMiB(std::uint32_t percent, std::uint64_t totalBytes) {
    return ((static_cast<std::uint64_t>(percent) * totalBytes) / 100) >> 20;
}
