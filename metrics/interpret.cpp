#include "interpret.h"

#include <algorithm>
#include <utility>

std::vector<ListedProcess> mergeProcessLists(std::span<const nvmlProcessInfo_v2_t> compute,
                                             std::span<const nvmlProcessInfo_v2_t> graphics) {
    std::vector<ListedProcess> merged;
    merged.reserve(compute.size() + graphics.size());
    for (const auto list : {compute, graphics}) {
        for (const nvmlProcessInfo_v2_t& info : list) {
            std::optional<std::uint64_t> memory;
            if (info.usedGpuMemory != NVML_VALUE_NOT_AVAILABLE) {
                memory = info.usedGpuMemory;
            }
            merged.push_back(ListedProcess{info.pid, memory});
        }
    }
    std::stable_sort(merged.begin(), merged.end(),
                     [](const ListedProcess& a, const ListedProcess& b) { return a.pid < b.pid; });
    std::vector<ListedProcess> once;
    once.reserve(merged.size());
    for (const ListedProcess& p : merged) {
        if (once.empty() || once.back().pid != p.pid) {
            once.push_back(p);
        } else if (p.memoryUsed &&
                   (!once.back().memoryUsed || *p.memoryUsed > *once.back().memoryUsed)) {
            once.back().memoryUsed = p.memoryUsed;
        }
    }
    return once;
}

std::vector<UtilizationSample> newestSamples(std::span<const UtilizationSample> samples) {
    std::vector<UtilizationSample> valid;
    valid.reserve(samples.size());
    for (const UtilizationSample& s : samples) {
        if (s.smUtil <= 100 && s.memUtil <= 100 && s.encUtil <= 100 && s.decUtil <= 100) {
            valid.push_back(s);
        }
    }
    // Ascending pid, newest last within a pid; stable so that equal time
    // stamps keep the array's order.
    std::stable_sort(valid.begin(), valid.end(),
                     [](const UtilizationSample& a, const UtilizationSample& b) {
                         return a.pid != b.pid ? a.pid < b.pid : a.timeStamp < b.timeStamp;
                     });
    std::vector<UtilizationSample> newest;
    newest.reserve(valid.size());
    for (const UtilizationSample& s : valid) {
        if (newest.empty() || newest.back().pid != s.pid) {
            newest.push_back(s);
        } else {
            newest.back() = s;
        }
    }
    return newest;
}

std::vector<ProcessMetrics> deviceProcesses(std::span<const ListedProcess> listed,
                                            std::span<const UtilizationSample> newest) {
    std::vector<ProcessMetrics> processes;
    processes.reserve(listed.size() + newest.size());
    auto l = listed.begin();
    auto s = newest.begin();
    while (l != listed.end() || s != newest.end()) {
        ProcessMetrics p;
        const bool takeListed = l != listed.end() && (s == newest.end() || l->pid <= s->pid);
        const bool takeSample = s != newest.end() && (l == listed.end() || s->pid <= l->pid);
        if (takeListed) {
            p.pid = l->pid;
            p.memoryUsed = l->memoryUsed;
            ++l;
        }
        if (takeSample) {
            p.pid = s->pid;
            p.smPercent = s->smUtil;
            p.memoryPercent = s->memUtil;
            p.encoderPercent = s->encUtil;
            p.decoderPercent = s->decUtil;
            ++s;
        }
        processes.push_back(std::move(p));
    }
    return processes;
}

void nameProcesses(std::vector<GpuMetrics>& gpus,
                   const std::map<std::uint32_t, std::string>& nvmlNames,
                   const std::map<std::uint32_t, ProcessFacts>& facts) {
    for (GpuMetrics& gpu : gpus) {
        for (ProcessMetrics& p : gpu.processes) {
            const auto fact = facts.find(p.pid);
            if (fact != facts.end()) {
                p.session = fact->second.sessionId;
                p.user = fact->second.user;
            }
            const auto nvml = nvmlNames.find(p.pid);
            if (nvml != nvmlNames.end() && !nvml->second.empty()) {
                p.name = nvml->second;
            } else if (fact != facts.end()) {
                p.name = fact->second.imageName;
            }
        }
    }
}

void addError(std::vector<CollectError>& errors, CollectError error) {
    if (std::find(errors.begin(), errors.end(), error) == errors.end()) {
        errors.push_back(std::move(error));
    }
}
