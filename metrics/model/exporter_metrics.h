// The exporter's own figures, served beside the GPU metrics in HTTP mode
// (never in the textfile: the node's exporter has its own): its build, as
// korvane_build_info, and its process, as the process_* families every
// Prometheus client library exports. Pure: the figures come in as numbers,
// and the Linux texts they are read from are parsed here.
#pragma once

#include "exposition.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct BuildInfo {
    std::string version;
    std::string revision; // the source's commit, "unknown" outside a checkout
    std::string compiler; // "gcc 12.2.0"
};

// The exporter's process. Times in microseconds.
struct ExporterProcess {
    std::uint64_t cpuMicros = 0;        // user and system time
    std::uint64_t startEpochMicros = 0; // since the Unix epoch
    std::uint64_t residentBytes = 0;
    std::uint64_t virtualBytes = 0;
    std::uint64_t openFds = 0; // Windows: open handles
    std::uint64_t maxFds = 0;  // the soft limit; Windows: the handle limit
};

// korvane_build_info, then the process_* families when process is given
// (in OpenMetrics without its end: these follow the GPU metrics).
std::string exporterExposition(const BuildInfo& build,
                               const std::optional<ExporterProcess>& process,
                               MetricsFormat format = MetricsFormat::Text);

// --- Linux: the texts of /proc. ---

// What /proc/self/stat, /proc/self/limits and /proc/stat say, with the
// number of entries in /proc/self/fd, the clock ticks per second and the
// page size. Nothing when a text lacks a figure.
std::optional<ExporterProcess>
exporterProcessFromProc(std::string_view selfStat, std::string_view selfLimits,
                        std::string_view systemStat, std::uint64_t openFds,
                        std::uint64_t ticksPerSecond, std::uint64_t pageSize);

// --- Windows. ---

// A FILETIME (100 ns since 1601) as microseconds since the Unix epoch; 0
// before it.
std::uint64_t unixMicrosOfFileTime(std::uint64_t fileTime);
