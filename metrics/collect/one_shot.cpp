/*
 * Makes one complete collection: opens an NVML session, reads each GPU in turn, then looks up the
 * processes found on them and closes the session. A GPU whose identity or memory cannot be read is
 * skipped and the others go on. Without a session the result holds no GPUs.
 */
#include "collect.h"

#include "gpu_process_memory.h"
#include "health_reads.h"
#include "interpret.h"
#include "mig_reads.h"
#include "process_facts.h"
#include "session.h"

#include <cstdint>
#include <vector>

Collection collectMetrics(const Collectors& on) {
    Collection c;
    c.collectors = on;
    CollectionTiming timing(c);
    NvmlReads reads(c);
    if (const std::optional<unsigned int> count = openSession(reads)) {
        c.driver = readDriverVersions();
        HealthReads health(reads, on);
        // The samples of the last second.
        const unsigned long long lastSeen = c.timestampMicroseconds - 1'000'000;
        for (unsigned int i = 0; i < *count; ++i) {
            GpuMetrics g;
            nvmlDevice_t d = nullptr;
            unsigned long long newest = 0;
            if (!reads.identify(i, d, g)) {
                continue;
            }
            // Has to come before readState, which asks for no utilization samples when this is
            // set. An unknown mode counts as not MIG.
            g.migMode = readMigMode(reads, d, i).value_or(false);
            if (reads.readState(d, g, lastSeen, false, newest)) {
                if (g.migMode) {
                    for (MigRead& m : readMigDevices(reads, d, g, on.on(Collector::processes))) {
                        g.mig.push_back(std::move(m.device));
                    }
                }
                HealthSession session;
                health.read(d, g, session);
                c.gpus.push_back(std::move(g));
            }
        }
        GpuProcessMemory().fill(c.gpus);
        // Gathered after the loop, so a process using several GPUs is looked up once.
        const std::vector<std::uint32_t> pids = distinctPids(c.gpus);
        ProcessDirectory& directory = c.processes;
        directory.reserve(pids.size());
        reads.names(pids, directory);
        lookUpProcesses(pids, [&directory](std::uint32_t pid, const ProcessFacts& facts) {
            directory.setFacts(pid, facts);
        });
        // Only after the names, which are still NVML calls.
        closeSession();
    }
    // Also reached when no session could be opened.
    timing.finish();
    return c;
}

Collection libraryMissing() {
    Collection c;
    c.timestampMicroseconds = microsecondsSinceEpoch();
    recordLibraryMissing(c);
    return c;
}
