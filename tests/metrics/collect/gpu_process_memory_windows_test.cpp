// The processes' GPU memory from the counters' stand-in (loaded in place of
// pdh.dll and gdi32.dll), alone and under the poller with the GPU stand-in
// as NVML, whose processes have no memory figure, as under WDDM.
#include "gpu_process_memory.h"
#include "poller.h"
#include "scenario_builder.h"
#include "standin_control.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kNo = DeviceProcess::kNoMemory;
// Pids no OS process has (see tests/metrics/run/e2e_test.cpp).
constexpr std::uint32_t kTrainer = 99999999;
constexpr std::uint32_t kViewer = 99999998;

const std::string kUuid0 = "GPU-00000000-0000-0000-0000-000000000000";
const std::string kUuid1 = "GPU-00000000-0000-0000-0000-000000000001";

// Three adapters: the two GPUs (at 01:00.0 and 65:00.0) and another
// vendor's; the trainer on both GPUs, the viewer on the second.
const std::string kCounters =
    "adapter 0x0 0x9000 0 2 0\n"
    "adapter 0x0 0xD1B5 1 0 0\n"
    "adapter 0x0 0x1A2B 101 0 0\n"
    "instance pid_99999999_luid_0x00000000_0x0000D1B5_phys_0 10000000 5000\n"
    "instance pid_99999999_luid_0x00000000_0x00001A2B_phys_0 20000000 6000\n"
    "instance pid_99999998_luid_0x00000000_0x00001A2B_phys_0 999 7000\n"
    "instance pid_99999998_luid_0x00000000_0x00009000_phys_0 555 0\n"
    "instance _Total 1 1\n";

template <typename Call> Call standInCall(const char* name) {
    HMODULE standIn = GetModuleHandleW(L"gpu_counters.dll");
    return standIn == nullptr ? nullptr
                              : reinterpret_cast<Call>(
                                    reinterpret_cast<void (*)()>(GetProcAddress(standIn, name)));
}

// The stand-in's collections of its query, 0 before it is loaded.
unsigned collects() {
    const auto call = standInCall<unsigned (*)()>("countersStandInCollects");
    return call == nullptr ? 0 : call();
}

unsigned openAdapters() {
    const auto call = standInCall<unsigned (*)()>("countersStandInOpenAdapters");
    return call == nullptr ? 0 : call();
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

class GpuProcessMemoryTest : public testing::Test {
  protected:
    void TearDown() override { SetEnvironmentVariableA("KORVANE_TEST_GPU_COUNTERS", nullptr); }

    // The counters' file in force from now on.
    static void counters(const std::string& text) {
        const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        const std::filesystem::path path =
            std::filesystem::path(COLLECT_WORK_DIR) / (name + ".counters");
        std::ofstream(path, std::ios::binary) << text;
        SetEnvironmentVariableA("KORVANE_TEST_GPU_COUNTERS", path.string().c_str());
    }

    static void load(const std::string& scenario) {
        const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        const std::filesystem::path path =
            std::filesystem::path(COLLECT_WORK_DIR) / (name + ".scenario");
        std::ofstream(path, std::ios::binary) << scenario;
        standInScenario(path.string());
    }
};

GpuMetrics gpu(unsigned int index, std::string busId, std::vector<DeviceProcess> processes) {
    GpuMetrics g;
    g.index = index;
    g.pciBusId = std::move(busId);
    g.processes = std::move(processes);
    return g;
}

DeviceProcess process(std::uint32_t pid, std::uint64_t used = kNo) {
    DeviceProcess p;
    p.pid = pid;
    p.memoryUsed = used;
    return p;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> memoryOf(const std::vector<GpuMetrics>& gpus) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const GpuMetrics& g : gpus) {
        for (const DeviceProcess& p : g.processes) {
            out.emplace_back(p.memoryUsed, p.memoryShared);
        }
    }
    return out;
}

// One collection a fill whatever the processes; each GPU takes its own
// adapter's instances, NVML's figure stays; the handles the enumeration
// opened are closed.
TEST_F(GpuProcessMemoryTest, EachGpuTakesItsAdaptersFiguresFromOneQuery) {
    counters(kCounters);
    GpuProcessMemory memory;
    for (int fill = 1; fill <= 2; ++fill) {
        std::vector<GpuMetrics> gpus = {
            gpu(0, "00000000:01:00.0", {process(kViewer - 1), process(kTrainer)}),
            gpu(1, "00000000:65:00.0", {process(kViewer, 4096), process(kTrainer)})};
        memory.fill(gpus);
        const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {
            {kNo, kNo}, {10000000, 5000}, {4096, 7000}, {20000000, 6000}};
        EXPECT_EQ(memoryOf(gpus), expected) << fill;
        EXPECT_EQ(collects(), static_cast<unsigned>(fill));
        EXPECT_EQ(openAdapters(), 0U);
    }
}

// Counters that do not exist are said once and never asked again; counters
// that cannot be read are said once and read again at the next fill.
TEST_F(GpuProcessMemoryTest, MissingOrUnreadCountersAreSaidOnce) {
    struct Case {
        const char* name;
        std::string file;
        const char* said;
        unsigned collected; // after three fills
    };
    const std::vector<Case> cases = {
        {"missing", "missing\n" + kCounters, "GPU process memory counters not available", 0},
        {"unread", "unread\n" + kCounters, "GPU process memory counters not read", 3},
    };
    for (const Case& c : cases) {
        counters(c.file);
        testing::internal::CaptureStderr();
        {
            GpuProcessMemory memory;
            for (int fill = 0; fill < 3; ++fill) {
                std::vector<GpuMetrics> gpus = {gpu(0, "00000000:01:00.0", {process(kTrainer)})};
                memory.fill(gpus);
                EXPECT_EQ(memoryOf(gpus),
                          (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{kNo, kNo}}))
                    << c.name;
            }
            EXPECT_EQ(collects(), c.collected) << c.name;
        }
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(occurrences(said, c.said), 1U) << c.name << ": " << said;
    }
}

// The memory each GPU's owners held, byte-seconds.
std::uint64_t byteSecondsOf(const Poller& poller, const std::string& uuid) {
    std::uint64_t sum = 0;
    for (const UsageRow& row : poller.usage().rows()) {
        if (row.owner.uuid == uuid) {
            sum += row.counters.memoryByteSeconds;
        }
    }
    return sum;
}

// Under the poller the counters' figures are the processes' memory, and the
// memory byte-seconds follow them: while the counters are gone, only NVML's
// own figure counts; when they are back, theirs again.
TEST_F(GpuProcessMemoryTest, TheByteSecondsFollowTheCounters) {
    ScenarioBuilder s;
    s.device(0, "pci", 0, quoted("00000000:01:00.0"))
        .device(1, "pci", 0, quoted("00000000:65:00.0"))
        .device(0, "process", kTrainer, 0, "end", "na")
        .device(1, "process", kTrainer, 0, "end", "na")
        .device(1, "process", kViewer, 0, "end", 4096);
    load(s);
    counters(kCounters);
    Poller poller(100ms, 1h);
    const auto pollAt = [&poller](std::uint64_t ms) {
        standInClock(ms);
        const auto base = Poller::Clock::time_point{} + 1000h;
        return poller.poll(base + std::chrono::milliseconds(ms), standInEpochAtZero() + ms * 1000);
    };
    struct Step {
        const char* counters;
        // The trainer on GPU 0; the viewer and the trainer on GPU 1.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> memory;
        std::uint64_t gpu0; // byte-seconds after
        std::uint64_t gpu1;
    };
    // Each poll credits 0.1 s.
    const std::vector<Step> steps = {
        {"kept", {{10000000, 5000}, {4096, 7000}, {20000000, 6000}}, 1000000, 2000409},
        {"kept", {{10000000, 5000}, {4096, 7000}, {20000000, 6000}}, 2000000, 4000819},
        {"unread\n", {{kNo, kNo}, {4096, kNo}, {kNo, kNo}}, 2000000, 4001228},
        {"kept", {{10000000, 5000}, {4096, 7000}, {20000000, 6000}}, 3000000, 6001638},
    };
    std::uint64_t ms = 0;
    for (const Step& step : steps) {
        counters(std::string(step.counters) == "kept" ? kCounters : step.counters);
        const Collection c = pollAt(ms);
        ASSERT_TRUE(c.up) << ms;
        ASSERT_EQ(c.gpus.size(), 2U);
        EXPECT_EQ(memoryOf(c.gpus), step.memory) << ms;
        EXPECT_EQ(byteSecondsOf(poller, kUuid0), step.gpu0) << ms;
        EXPECT_EQ(byteSecondsOf(poller, kUuid1), step.gpu1) << ms;
        ms += 100;
    }
    EXPECT_EQ(collects(), steps.size());
}

} // namespace
