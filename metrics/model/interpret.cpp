/*
 * Reduces raw per-device lists to process tables with one entry per pid. mergeProcessLists and
 * newestSamples each sort by pid and compact in place; deviceProcesses depends on both results
 * being sorted and free of duplicates, since it joins them in one forward pass. distinctPids then
 * collects the pids from the finished tables of the GPUs and their MIG devices. Apart from the
 * error list that addError extends, nothing passed in by the caller is changed.
 */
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
            // The not-available value is the largest 64-bit number, so kept as a figure it would
            // win the comparison in the merge below.
            if (info.usedGpuMemory != NVML_VALUE_NOT_AVAILABLE) {
                memory = info.usedGpuMemory;
            }
            merged.push_back(ListedProcess{info.pid, memory});
        }
    }
    std::stable_sort(merged.begin(), merged.end(),
                     [](const ListedProcess& a, const ListedProcess& b) { return a.pid < b.pid; });
    // Each pid once, in place: merged[0, kept) holds the pids so far.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < merged.size(); ++i) {
        // kept never exceeds i, so a write to merged[kept] only lands on an entry already read.
        // Pid 7 without memory, pid 7 with 300 and pid 9 become pid 7 with 300 and pid 9, kept =
        // 2.
        const ListedProcess p = merged[i];
        if (kept == 0 || merged[kept - 1].pid != p.pid) {
            merged[kept++] = p;
            continue;
        }
        ListedProcess& last = merged[kept - 1];
        // A known figure replaces a missing one, and a missing one never replaces a known one.
        if (p.memoryUsed && (!last.memoryUsed || *p.memoryUsed > *last.memoryUsed)) {
            last.memoryUsed = p.memoryUsed;
        }
    }
    merged.resize(kept);
    return merged;
}

std::vector<UtilizationSample> newestSamples(std::vector<UtilizationSample> samples) {
    // This has to come before the choice of the newest: with 40 percent at time 10 and 101 at time
    // 20, the pid keeps its sample of time 10 instead of losing both.
    std::erase_if(samples, [](const UtilizationSample& s) {
        return s.smUtil > 100 || s.memUtil > 100 || s.encUtil > 100 || s.decUtil > 100;
    });
    // Ascending pid, newest last within a pid; stable so that equal time
    // stamps keep the array's order.
    std::stable_sort(samples.begin(), samples.end(),
                     [](const UtilizationSample& a, const UtilizationSample& b) {
                         return a.pid != b.pid ? a.pid < b.pid : a.timeStamp < b.timeStamp;
                     });
    // The last of each pid's run, in place.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // The end test comes first, as it keeps samples[i + 1] within the vector.
        if (i + 1 == samples.size() || samples[i + 1].pid != samples[i].pid) {
            samples[kept++] = samples[i];
        }
    }
    samples.resize(kept);
    return samples;
}

std::vector<DeviceProcess> deviceProcesses(std::span<const ListedProcess> listed,
                                           std::span<const UtilizationSample> newest) {
    // Both are ascending and each pid once: walk them side by side, first to
    // count the union, then to fill it.
    const auto walk = [&](auto each) {
        auto l = listed.begin();
        auto s = newest.begin();
        while (l != listed.end() || s != newest.end()) {
            // The side with the smaller pid advances, and both do on a tie: listed 3, 5 and
            // sampled 5, 8 give the calls (3, none), (5, 5), (none, 8). The end checks stand
            // before each dereference, and at least one side is taken per round, so the loop ends.
            const bool takeListed = l != listed.end() && (s == newest.end() || l->pid <= s->pid);
            const bool takeSample = s != newest.end() && (l == listed.end() || s->pid <= l->pid);
            each(takeListed ? &*l : nullptr, takeSample ? &*s : nullptr);
            l += takeListed ? 1 : 0;
            s += takeSample ? 1 : 0;
        }
    };
    std::size_t count = 0;
    walk([&count](const ListedProcess*, const UtilizationSample*) { ++count; });
    std::vector<DeviceProcess> processes;
    processes.reserve(count);
    walk([&processes](const ListedProcess* l, const UtilizationSample* s) {
        DeviceProcess& p = processes.emplace_back();
        if (l != nullptr) {
            p.pid = l->pid;
            // kNoMemory marks a listed process without a figure. A process known only from its
            // sample skips this block and keeps the member's default.
            p.memoryUsed = l->memoryUsed.value_or(DeviceProcess::kNoMemory);
        }
        if (s != nullptr) {
            // Valid samples hold percentages of at most 100.
            p.pid = s->pid;
            p.smPercent = static_cast<std::uint8_t>(s->smUtil);
            p.memoryPercent = static_cast<std::uint8_t>(s->memUtil);
            p.encoderPercent = static_cast<std::uint8_t>(s->encUtil);
            p.decoderPercent = static_cast<std::uint8_t>(s->decUtil);
        }
    });
    return processes;
}

std::vector<std::uint32_t> distinctPids(std::span<const GpuMetrics> gpus) {
    std::size_t count = 0;
    for (const GpuMetrics& g : gpus) {
        count += g.processes.size();
        for (const MigDevice& m : g.mig) {
            count += m.processes.size();
        }
    }
    std::vector<std::uint32_t> pids;
    pids.reserve(count);
    for (const GpuMetrics& g : gpus) {
        for (const DeviceProcess& p : g.processes) {
            pids.push_back(p.pid);
        }
        for (const MigDevice& m : g.mig) {
            for (const DeviceProcess& p : m.processes) {
                pids.push_back(p.pid);
            }
        }
    }
    // std::unique removes only neighbouring duplicates, so the sort must come first.
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    // The room reserved counts a pid once for every device it runs on; this asks for the surplus
    // back.
    pids.shrink_to_fit();
    return pids;
}

void addError(std::vector<CollectError>& errors, CollectError error) {
    if (std::find(errors.begin(), errors.end(), error) == errors.end()) {
        errors.push_back(std::move(error));
    }
}
