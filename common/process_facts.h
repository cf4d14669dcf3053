// What the OS knows of a few processes, for korvane-metrics: the session, the
// user and the image name of each process NVML lists, asked once per run.
// Linux reads at most /proc/PID/stat and /proc/PID/status per process and
// never scans /proc; Windows takes one snapshot of all processes per run.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>

struct ProcessFacts {
    std::uint32_t sessionId = 0;
    std::string user;      // UTF-8; empty when the OS names none (Windows session 0)
    std::string imageName; // UTF-8
};

// The facts of every pid in pids that the OS knows; a pid it does not know
// has no entry. Duplicates in pids are asked once.
std::map<std::uint32_t, ProcessFacts> lookUpProcesses(std::span<const std::uint32_t> pids);
