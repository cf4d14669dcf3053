#include "collect.h"

#include "interpret.h"
#include "nvml.h"
#include "nvml_library.h"
#include "nvml_text.h"
#include "process_facts.h"
#include "text.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

const std::initializer_list<std::string_view> kNvmlCalls = {
    "nvmlInit_v2",
    "nvmlShutdown",
    "nvmlErrorString",
    "nvmlDeviceGetCount_v2",
    "nvmlDeviceGetHandleByIndex_v2",
    "nvmlDeviceGetName",
    "nvmlDeviceGetUUID",
    "nvmlDeviceGetPciInfo_v2",
    "nvmlDeviceGetMemoryInfo",
    "nvmlDeviceGetUtilizationRates",
    "nvmlDeviceGetComputeRunningProcesses_v2",
    "nvmlDeviceGetGraphicsRunningProcesses_v2",
    "nvmlDeviceGetProcessUtilization",
    "nvmlSystemGetProcessName",
};

namespace {

// How often a list is asked for again while it keeps outgrowing the array,
// and the most entries ever allocated for (far above the kernel's 950
// processes per GPU, so an absurd count cannot exhaust memory).
constexpr int kTries = 5;
constexpr unsigned int kMostEntries = 1U << 16;
// Devices beyond this many are not visited (NVML supports far fewer per host).
constexpr unsigned int kMostDevices = 1024;
// nvmlSystemGetProcessName's answer for a process without a command line.
constexpr nvmlReturn_t kNoData = 21;

unsigned int withSpareRoom(unsigned int needed) {
    const std::uint64_t room = std::uint64_t{needed} + needed / 4 + 16;
    return static_cast<unsigned int>(std::min<std::uint64_t>(room, kMostEntries));
}

std::string nvmlText(std::string_view bytes) {
    std::string text;
    appendNvmlText(text, bytes);
    return text;
}

std::string errorText(nvmlReturn_t status) {
    const char* text = nvmlErrorString(status);
    if (text == nullptr) {
        return "NVML status " + std::to_string(status);
    }
    return nvmlText(text);
}

bool isNotSupported(nvmlReturn_t status) {
    return status == NVML_ERROR_NOT_SUPPORTED;
}

class Run {
  public:
    explicit Run(Collection& c) : c_(c) {}

    void fail(const char* call, nvmlReturn_t status, std::optional<unsigned int> gpu,
              bool cutsShort) {
        addError(c_.errors, CollectError{call, errorText(status), gpu});
        if (cutsShort) {
            c_.up = false;
        }
    }

    void device(unsigned int index);
    void namesAndFacts();

  private:
    // A running-process list: empty, with a failure recorded, when it cannot be read.
    template <typename Call>
    std::vector<nvmlProcessInfo_v2_t> processList(const char* name, Call call, nvmlDevice_t d,
                                                  unsigned int index);
    std::vector<UtilizationSample> samples(nvmlDevice_t d, unsigned int index);

    Collection& c_;
};

template <typename Call>
std::vector<nvmlProcessInfo_v2_t> Run::processList(const char* name, Call call, nvmlDevice_t d,
                                                   unsigned int index) {
    std::vector<nvmlProcessInfo_v2_t> list;
    unsigned int count = 0;
    nvmlReturn_t status = call(d, &count, nullptr);
    for (int attempt = 0; status == NVML_ERROR_INSUFFICIENT_SIZE && attempt < kTries; ++attempt) {
        // The list may grow between calls: ask with room to spare.
        const unsigned int capacity = withSpareRoom(std::max(count, 1U));
        list.assign(capacity, nvmlProcessInfo_v2_t{});
        count = capacity;
        status = call(d, &count, list.data());
    }
    if (status == NVML_SUCCESS) {
        list.resize(std::min<std::size_t>(count, list.size()));
        return list;
    }
    if (!isNotSupported(status)) {
        fail(name, status, index, false);
    }
    return {};
}

std::vector<UtilizationSample> Run::samples(nvmlDevice_t d, unsigned int index) {
    using namespace std::chrono;
    const auto now = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    const auto lastSeen = static_cast<unsigned long long>(now - 1'000'000);
    std::vector<UtilizationSample> samples;
    unsigned int count = 0;
    nvmlReturn_t status = nvmlDeviceGetProcessUtilization(d, nullptr, &count, lastSeen);
    if (status == NVML_SUCCESS && count > 0) {
        status = NVML_ERROR_INSUFFICIENT_SIZE; // a count without samples: ask for them
    }
    for (int attempt = 0; status == NVML_ERROR_INSUFFICIENT_SIZE && attempt < kTries; ++attempt) {
        const unsigned int capacity = withSpareRoom(count);
        samples.assign(capacity, UtilizationSample{});
        count = capacity;
        status = nvmlDeviceGetProcessUtilization(d, samples.data(), &count, lastSeen);
    }
    if (status == NVML_SUCCESS) {
        samples.resize(std::min<std::size_t>(count, samples.size()));
        return samples;
    }
    // "Not found": no sample newer than the time stamp, routine on an idle GPU.
    if (status != NVML_ERROR_NOT_FOUND && !isNotSupported(status)) {
        fail("nvmlDeviceGetProcessUtilization", status, index, false);
    }
    return {};
}

void Run::device(unsigned int index) {
    nvmlDevice_t d = nullptr;
    nvmlReturn_t status = nvmlDeviceGetHandleByIndex_v2(index, &d);
    if (status != NVML_SUCCESS) {
        return fail("nvmlDeviceGetHandleByIndex_v2", status, index, true);
    }
    GpuMetrics g;
    g.index = index;
    std::array<char, kDeviceNameLength> name{};
    status = nvmlDeviceGetName(d, name.data(), kDeviceNameLength);
    if (status != NVML_SUCCESS) {
        return fail("nvmlDeviceGetName", status, index, true);
    }
    g.name = nvmlText(boundedText(name.data(), name.size()));
    std::array<char, kUuidLength> uuid{};
    status = nvmlDeviceGetUUID(d, uuid.data(), kUuidLength);
    if (status != NVML_SUCCESS) {
        return fail("nvmlDeviceGetUUID", status, index, true);
    }
    g.uuid = nvmlText(boundedText(uuid.data(), uuid.size()));
    nvmlPciInfo_t pci{};
    status = nvmlDeviceGetPciInfo_v2(d, &pci);
    if (status != NVML_SUCCESS) {
        return fail("nvmlDeviceGetPciInfo_v2", status, index, true);
    }
    g.pciBusId = nvmlText(boundedText(pci.busId, sizeof pci.busId));
    nvmlMemory_t memory{};
    status = nvmlDeviceGetMemoryInfo(d, &memory);
    if (status != NVML_SUCCESS) {
        return fail("nvmlDeviceGetMemoryInfo", status, index, true);
    }
    g.memoryTotal = memory.total;
    g.memoryFree = memory.free;
    g.memoryUsed = memory.used;

    nvmlUtilization_t rates{};
    status = nvmlDeviceGetUtilizationRates(d, &rates);
    if (status == NVML_SUCCESS) {
        g.utilization = DeviceUtilization{rates.gpu, rates.memory};
    } else if (!isNotSupported(status)) {
        fail("nvmlDeviceGetUtilizationRates", status, index, false);
    }

    const auto compute = processList("nvmlDeviceGetComputeRunningProcesses_v2",
                                     nvmlDeviceGetComputeRunningProcesses_v2, d, index);
    const auto graphics = processList("nvmlDeviceGetGraphicsRunningProcesses_v2",
                                      nvmlDeviceGetGraphicsRunningProcesses_v2, d, index);
    const std::vector<ListedProcess> listed = mergeProcessLists(compute, graphics);
    const std::vector<UtilizationSample> newest = newestSamples(samples(d, index));
    g.processes = deviceProcesses(listed, newest);
    c_.gpus.push_back(std::move(g));
}

void Run::namesAndFacts() {
    const std::vector<std::uint32_t> pids = distinctPids(c_.gpus);
    ProcessDirectory& directory = c_.processes;
    directory.reserve(pids.size());
    std::vector<char> buffer(kProcessNameLength);
    for (const std::uint32_t pid : pids) {
        const nvmlReturn_t status =
            nvmlSystemGetProcessName(pid, buffer.data(), kProcessNameLength);
        if (status == NVML_SUCCESS) {
            directory.addWith(pid, [&buffer](std::string& names) {
                appendNvmlText(names, boundedText(buffer.data(), buffer.size()));
            });
            continue;
        }
        directory.add(pid);
        if (status != NVML_ERROR_NO_PERMISSION && status != NVML_ERROR_NOT_FOUND &&
            status != kNoData && !isNotSupported(status)) {
            // Refused, gone or nameless processes are routine; anything else is
            // reported once, and the OS name is used.
            fail("nvmlSystemGetProcessName", status, std::nullopt, false);
        }
    }
    lookUpProcesses(pids, [&directory](std::uint32_t pid, const ProcessFacts& facts) {
        directory.setFacts(pid, facts.sessionId, facts.user, facts.imageName,
                           {facts.podUid, facts.containerId, facts.slurmJob});
    });
}

std::uint64_t microsecondsSinceEpoch() {
    using namespace std::chrono;
    const auto t = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    return t > 0 ? static_cast<std::uint64_t>(t) : 0;
}

} // namespace

Collection collectMetrics() {
    const auto started = std::chrono::steady_clock::now();
    Collection c;
    c.timestampMicroseconds = microsecondsSinceEpoch();
    Run run(c);
    nvmlReturn_t status = nvmlInit_v2();
    if (status != NVML_SUCCESS) {
        run.fail("nvmlInit_v2", status, std::nullopt, true);
    } else {
        unsigned int count = 0;
        status = nvmlDeviceGetCount_v2(&count);
        if (status != NVML_SUCCESS) {
            run.fail("nvmlDeviceGetCount_v2", status, std::nullopt, true);
        } else {
            for (unsigned int i = 0; i < std::min(count, kMostDevices); ++i) {
                run.device(i);
            }
            run.namesAndFacts();
        }
        (void)nvmlShutdown(); // nothing is left to collect whatever it answers
    }
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - started);
    c.durationNanoseconds = static_cast<std::uint64_t>(took.count());
    return c;
}

Collection libraryMissing() {
    Collection c;
    c.up = false;
    c.timestampMicroseconds = microsecondsSinceEpoch();
    c.errors.push_back(
        CollectError{"nvmlInit_v2", std::string(kLibraryNotFoundText), std::nullopt});
    return c;
}
