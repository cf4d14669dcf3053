// What rendering korvane-metrics' exposition once costs, at DEVICES x
// PER_DEVICE processes with usage counters for each process's owner: the
// median CPU time of one rendering, in microseconds.
//   render DEVICES PER_DEVICE ROUNDS
#include "exposition.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

double cpuMicros() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: render DEVICES PER_DEVICE ROUNDS\n");
        return 2;
    }
    const unsigned devices = static_cast<unsigned>(std::atoi(argv[1]));
    const unsigned per = static_cast<unsigned>(std::atoi(argv[2]));
    const int rounds = std::atoi(argv[3]);
    Collection c;
    c.timestampMicroseconds = 1'766'195'000'000'000;
    std::vector<UsageRow> usage;
    for (unsigned d = 0; d < devices; ++d) {
        GpuMetrics g;
        g.index = d;
        g.uuid = "GPU-5b1d0c8e-3f7a-4c2e-9d41-7a0f2c6b9e1" + std::to_string(d % 10);
        g.name = "NVIDIA H100 80GB HBM3";
        g.pciBusId = "00000000:18:00.0";
        g.memoryTotal = 85899345920;
        g.utilization = DeviceUtilization{87, 12};
        for (unsigned k = 0; k < per; ++k) {
            DeviceProcess p;
            p.pid = 100000 + k;
            p.smPercent = static_cast<std::uint8_t>(k % 100);
            p.memoryUsed = 268435456;
            g.processes.push_back(p);
            OwnerValues owner;
            owner[0] = "user" + std::to_string(k % 50); // user
            owner[1] = std::to_string(100000 + k);      // session
            usage.push_back(UsageRow{OwnerKey{d, g.uuid, owner},
                                     UsageCounters{123456789, 2345678, 0, 0, 987654321, 5, 3}});
        }
        c.gpus.push_back(std::move(g));
    }
    for (unsigned k = 0; k < per; ++k) {
        c.processes.add(100000 + k, "/usr/bin/python3");
        ProcessFacts facts;
        facts.sessionId = 100000 + k;
        facts.user = "user" + std::to_string(k % 50);
        facts.imageName = "python3";
        c.processes.setFacts(100000 + k, facts);
    }
    std::sort(usage.begin(), usage.end(),
              [](const UsageRow& a, const UsageRow& b) { return a.owner < b.owner; });
    std::vector<double> each;
    std::size_t bytes = 0;
    for (int r = 0; r < rounds; ++r) {
        const double before = cpuMicros();
        bytes = exposition(c, &usage).size();
        each.push_back(cpuMicros() - before);
    }
    std::sort(each.begin(), each.end());
    std::printf("%.1f %zu\n", each[each.size() / 2], bytes);
    return 0;
}
