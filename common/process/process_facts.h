// What the OS knows of a few processes, for korvane-metrics: the session, the
// user and the image name of each process NVML lists, asked once per run.
// Linux reads at most /proc/PID/stat and /proc/PID/status per process and
// never scans /proc; Windows takes one snapshot of all processes per run.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

struct ProcessFacts {
    std::uint32_t sessionId = 0;
    // UTF-8. Linux: the name of the real user ID, or its number where it has
    // no name (a process whose status cannot be read is asked again instead,
    // never handed over with no user). Windows: the account of the process's token,
    // "DOMAIN\user", or the SID's text ("S-1-5-21-...") where the account
    // has no name to be found; where the token cannot be read, the user
    // signed in to the process's session, empty for services' session 0 and
    // for a session no one is signed in to.
    std::string user;
    std::string imageName; // UTF-8; Linux: the kernel's short name (at most 15 bytes)
    // When the process started, in the OS's own unit (Linux: clock ticks
    // since boot, /proc/PID/stat field 22; Windows: the creation FILETIME);
    // 0 when unknown. A pid and its start time name one process for its
    // whole life, so a reused pid is a new process.
    std::uint64_t startTime = 0;
    // Linux: where /proc/PID/cgroup places the process, each empty when the
    // path does not say: the Kubernetes pod UID (with dashes), the container
    // ID as kube-state-metrics writes it ("containerd://ID"), the Slurm job.
    std::string podUid;
    std::string containerId;
    std::string slurmJob;
    // Linux: the pod's namespace and name and the container's name, from the
    // kubelet's log folders under --path.rootfs (see kubelet_names.h), each
    // empty when they do not say.
    std::string podNamespace;
    std::string pod;
    std::string container;
};

// Receives one process's facts, valid during the call only.
using ProcessFactsSink = std::function<void(std::uint32_t pid, const ProcessFacts& facts)>;

// Hands found the facts of every pid in pids that the OS knows, in ascending
// pid, each once; a pid it does not know is left out. Returns, ascending, the
// pids whose facts could not be read now (Linux: out of descriptors or
// memory; Windows: no snapshot could be taken): to be asked again later, as
// neither known nor unknown. Nothing is kept, so the caller stores only what
// it needs. Duplicates in pids are asked once.
std::vector<std::uint32_t> lookUpProcesses(std::span<const std::uint32_t> pids,
                                           const ProcessFactsSink& found);
