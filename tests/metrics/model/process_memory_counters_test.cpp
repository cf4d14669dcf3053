// The system's per-process GPU memory counters read into the devices'
// processes, on hand-made instance names and adapters.
#include "process_memory_counters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks how counter figures reach the right process on the right GPU. A GPU's PCI bus id is
// parsed to a location, the location picks a display adapter, and the adapter's LUID together with
// the pid picks the counter instances. The first two tests cover the two parsers alone; the later
// ones run the whole join through applyProcessMemoryCounters, which changes the GPUs in place, and
// read the result back with memoryOf. kNo marks a figure nobody supplied, which is distinct from
// 0.
constexpr std::uint64_t kNo = DeviceProcess::kNoMemory;

TEST(ProcessMemoryCounters, InstanceNames) {
    struct Case {
        const char* name;
        std::optional<CounterInstance> instance;
    };
    // The LUID comes as a high and a low half in hex, in either letter case and without a fixed
    // number of digits, but with 0x required. Pid 4294967295 is the largest accepted; one more is
    // refused rather than wrapped to 0, as is a LUID half beyond 32 bits. The whole name must
    // match, so a missing phys part or an extra eng part yields nothing.
    const std::vector<Case> cases = {
        {"pid_1234_luid_0x00000000_0x0000D1B5_phys_0", CounterInstance{1234, {0, 0xD1B5}, 0}},
        {"pid_4_luid_0x00000001_0xffffffff_phys_1", CounterInstance{4, {1, 0xFFFFFFFF}, 1}},
        {"pid_4294967295_luid_0x0_0x2_phys_0", CounterInstance{4294967295U, {0, 2}, 0}},
        {"", std::nullopt},
        {"_Total", std::nullopt},
        {"pid_12_luid_0x00000000_0x0000D1B5", std::nullopt},
        {"pid_12_luid_0x00000000_0x0000D1B5_phys_0_eng_3", std::nullopt},
        {"pid__luid_0x00000000_0x0000D1B5_phys_0", std::nullopt},
        {"pid_-1_luid_0x00000000_0x0000D1B5_phys_0", std::nullopt},
        {"pid_4294967296_luid_0x00000000_0x0000D1B5_phys_0", std::nullopt},
        {"pid_12_luid_00000000_0x0000D1B5_phys_0", std::nullopt},
        {"pid_12_luid_0x100000000_0x0000D1B5_phys_0", std::nullopt},
        {"pid_12_luid_0x_0x0000D1B5_phys_0", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseCounterInstance(c.name), c.instance) << c.name;
    }
}

TEST(ProcessMemoryCounters, PciBusIds) {
    struct Case {
        const char* busId;
        std::optional<PciLocation> location;
    };
    // Fields are hex, so AF is bus 175 and 1f is device 31. The domain must be there and be valid
    // hex, yet it is not part of the result: domain 1 with 3B:00.1 gives just bus 0x3B, device 0,
    // function 1.
    const std::vector<Case> cases = {
        {"00000000:01:00.0", PciLocation{1, 0, 0}},
        {"0000:AF:1f.7", PciLocation{0xAF, 0x1F, 7}},
        {"00000001:3B:00.1", PciLocation{0x3B, 0, 1}},
        {"", std::nullopt},
        {"01:00.0", std::nullopt},
        {"00000000:01:00", std::nullopt},
        {"00000000:01:00.0x", std::nullopt},
        {"00000000:100:00.0", std::nullopt},
        {"0000000g:01:00.0", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parsePciBusId(c.busId), c.location) << c.busId;
    }
}

GpuMetrics gpu(unsigned int index, std::string pciBusId, std::vector<DeviceProcess> processes) {
    GpuMetrics g;
    g.index = index;
    g.pciBusId = std::move(pciBusId);
    g.processes = std::move(processes);
    return g;
}

// Left at kNo, the memory can be filled from the dedicated counter; a figure given here is one
// NVML already supplied, and it must survive.
DeviceProcess process(std::uint32_t pid, std::uint64_t used = kNo) {
    DeviceProcess p;
    p.pid = pid;
    p.memoryUsed = used;
    return p;
}

struct Memory {
    std::uint64_t used;
    std::uint64_t shared;

    bool operator==(const Memory&) const = default;
};

// Keeps one inner list per GPU, in order, even for a GPU without processes, so a figure landing on
// the wrong GPU shows up in the comparison.
std::vector<std::vector<Memory>> memoryOf(const std::vector<GpuMetrics>& gpus) {
    std::vector<std::vector<Memory>> out;
    for (const GpuMetrics& g : gpus) {
        out.emplace_back();
        for (const DeviceProcess& p : g.processes) {
            out.back().push_back({p.memoryUsed, p.memoryShared});
        }
    }
    return out;
}

// Three adapters, two of them NVML's GPUs (the third a GPU of another
// vendor); process 40 runs on both NVIDIA GPUs.
const std::vector<DisplayAdapter> kAdapters = {
    {{0, 0x1A2B}, {0x65, 0, 0}},
    {{0, 0xD1B5}, {1, 0, 0}},
    {{0, 0x9000}, {0, 2, 0}},
};

TEST(ProcessMemoryCounters, EachGpuTakesItsOwnAdaptersInstances) {
    // The GPUs come in another order than their adapters, so matching by position would fail. Bus
    // 01 leads to LUID 0xD1B5 and gives pid 40 the figures 100 and 10; bus 65 leads to 0x1A2B and
    // gives the same pid 300 and 30.
    std::vector<GpuMetrics> gpus = {gpu(0, "00000000:01:00.0", {process(40), process(41, 5000)}),
                                    gpu(1, "00000000:65:00.0", {process(40), process(42)})};
    const std::vector<CounterValue> dedicated = {
        {"pid_40_luid_0x00000000_0x0000D1B5_phys_0", 100},
        {"pid_41_luid_0x00000000_0x0000D1B5_phys_0", 200},
        {"pid_40_luid_0x00000000_0x00001A2B_phys_0", 300},
        {"pid_42_luid_0x00000000_0x00009000_phys_0", 400}, // another adapter's
        {"pid_43_luid_0x00000000_0x0000D1B5_phys_0", 500}, // no NVML process
        {"_Total", 999},
    };
    const std::vector<CounterValue> shared = {
        {"pid_40_luid_0x00000000_0x0000D1B5_phys_0", 10},
        {"pid_41_luid_0x00000000_0x0000D1B5_phys_0", 20},
        {"pid_40_luid_0x00000000_0x00001A2B_phys_0", 30},
    };
    applyProcessMemoryCounters(gpus, kAdapters, dedicated, shared);
    // NVML's 5000 stays; 42 has no instance on its GPU's adapter.
    const std::vector<std::vector<Memory>> expected = {{{100, 10}, {5000, 20}},
                                                       {{300, 30}, {kNo, kNo}}};
    EXPECT_EQ(memoryOf(gpus), expected);
}

TEST(ProcessMemoryCounters, WhatIsLeftWithoutAFigure) {
    struct Case {
        const char* name;
        std::vector<DisplayAdapter> adapters;
        std::string pciBusId;
        std::vector<CounterValue> dedicated;
        std::vector<CounterValue> shared;
        std::vector<Memory> memory;
    };
    const char* const kP7 = "pid_7_luid_0x00000000_0x0000D1B5_phys_0";
    // Two adapters at one location are ambiguous, so neither is used. Dedicated and shared are
    // filled independently, and a counter of 0 is a real figure, not kNo. Instances of one pid
    // that differ only in the phys number are summed: 1 + 4 = 5 dedicated and 2 + 8 = 10 shared.
    const std::vector<Case> cases = {
        {"noCounters", kAdapters, "00000000:01:00.0", {}, {}, {{kNo, kNo}}},
        {"noAdapterAtTheLocation",
         kAdapters,
         "00000000:02:00.0",
         {{kP7, 1}},
         {{kP7, 2}},
         {{kNo, kNo}}},
        {"twoAdaptersAtTheLocation",
         {{{0, 0xD1B5}, {1, 0, 0}}, {{0, 0xD1B6}, {1, 0, 0}}},
         "00000000:01:00.0",
         {{kP7, 1}},
         {{kP7, 2}},
         {{kNo, kNo}}},
        {"noPciBusId", kAdapters, "", {{kP7, 1}}, {{kP7, 2}}, {{kNo, kNo}}},
        {"sharedOnly", kAdapters, "00000000:01:00.0", {}, {{kP7, 2}}, {{kNo, 2}}},
        {"dedicatedOnly", kAdapters, "00000000:01:00.0", {{kP7, 0}}, {}, {{0, kNo}}},
        {"physicalPartsAddedUp",
         kAdapters,
         "00000000:01:00.0",
         {{kP7, 1}, {"pid_7_luid_0x00000000_0x0000D1B5_phys_1", 4}},
         {{kP7, 2}, {"pid_7_luid_0x00000000_0x0000D1B5_phys_1", 8}},
         {{5, 10}}},
    };
    for (const Case& c : cases) {
        // Built anew for each case, because figures written by one case would otherwise carry over
        // into the next.
        std::vector<GpuMetrics> gpus = {gpu(0, c.pciBusId, {process(7)})};
        applyProcessMemoryCounters(gpus, c.adapters, c.dedicated, c.shared);
        EXPECT_EQ(memoryOf(gpus), std::vector<std::vector<Memory>>{c.memory}) << c.name;
    }
}

} // namespace
