/*
 * Turns NVML's answers about one device into the collection's own types, sorting each status into
 * data, a quiet absence or a recorded error. A device is identified first, which yields the handle
 * that the later reads take. Lists of unknown length are asked for by size and then fetched into
 * an array. Failures go through one function, which adds the error, marks the collection down when
 * the device has to be left out, and remembers a status that means the session is gone. That
 * memory outlasts the single call, so a caller can check it after a group of reads.
 */
#include "nvml_reads.h"

#include "interpret.h"
#include "nvml_text.h"
#include "text.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// How often a list is asked for again while it keeps outgrowing the array,
// and the most entries ever allocated for (far above the kernel's 950
// processes per GPU, so an absurd count cannot exhaust memory).
constexpr int kTries = 5;
constexpr unsigned int kMostEntries = 1U << 16;
// Statuses of NVML as a whole rather than of one call.
constexpr nvmlReturn_t kUninitialized = 1;
constexpr nvmlReturn_t kDriverNotLoaded = 9;
constexpr nvmlReturn_t kVersionMismatch = 18;
// nvmlSystemGetProcessName's answer for a process without a command line.
constexpr nvmlReturn_t kNoData = 21;

// Adds a quarter plus 16 entries, so a list of 100 gets an array of 141. The sum is made in 64
// bits because a count near the 32-bit limit would wrap to a tiny one; the cap then brings it back
// to at most 65536.
unsigned int withSpareRoom(unsigned int needed) {
    const std::uint64_t room = std::uint64_t{needed} + needed / 4 + 16;
    return static_cast<unsigned int>(std::min<std::uint64_t>(room, kMostEntries));
}

std::string nvmlText(std::string_view bytes) {
    std::string text;
    appendNvmlText(text, bytes);
    return text;
}

bool isNotSupported(nvmlReturn_t status) {
    return status == NVML_ERROR_NOT_SUPPORTED;
}

} // namespace

// NVML's text goes through the same cleaning as device names; a null text falls back to the status
// number, so an error is never left without a description.
std::string errorText(nvmlReturn_t status) {
    const char* text = nvmlErrorString(status);
    if (text == nullptr) {
        return "NVML status " + std::to_string(status);
    }
    return nvmlText(text);
}

// A clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
std::uint64_t microsecondsSinceEpoch() {
    using namespace std::chrono;
    const auto t = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    return t > 0 ? static_cast<std::uint64_t>(t) : 0;
}

// The flag is only ever set here, so a later successful call does not hide that the session was
// lost.
void NvmlReads::note(nvmlReturn_t status) {
    if (status == kUninitialized || status == kDriverNotLoaded ||
        status == NVML_ERROR_LIBRARY_NOT_FOUND || status == kVersionMismatch) {
        sessionLost_ = true;
    }
}

// cutsShort is for failures that cost the whole device, such as its name or memory. With false the
// error is still listed but up keeps its value, since the rest of the device's figures remain
// usable.
void NvmlReads::fail(const char* call, nvmlReturn_t status, std::optional<unsigned int> gpu,
                     bool cutsShort) {
    note(status);
    addError(c_.errors, CollectError{call, errorText(status), gpu});
    if (cutsShort) {
        c_.up = false;
    }
}

// The first call passes no array and a count of 0: success then means an empty list, and
// "insufficient size" brings back the count needed. For 8 processes the next call offers 26
// entries. If the list still does not fit after kTries fetches, the last status is recorded as a
// failure and the result is empty.
template <typename Call>
std::vector<nvmlProcessInfo_v2_t> NvmlReads::processList(const char* name, Call call,
                                                         nvmlDevice_t d, unsigned int index) {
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
        // Cuts the spare entries off; the minimum keeps a count larger than the array from adding
        // blank processes.
        list.resize(std::min<std::size_t>(count, list.size()));
        return list;
    }
    if (!isNotSupported(status)) {
        fail(name, status, index, false);
    }
    return {};
}

// Works like processList, but here a first call that succeeds with a nonzero count has delivered
// nothing yet, so it is turned into "insufficient size" to enter the fetching loop. Success with a
// count of 0 skips the loop and returns an empty list.
std::vector<UtilizationSample> NvmlReads::samples(nvmlDevice_t d, unsigned int index,
                                                  unsigned long long lastSeen) {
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

// handle is written only once every query has succeeded, so after false the caller's handle is as
// it was, while g may be partly filled and should not be used.
bool NvmlReads::identify(unsigned int index, nvmlDevice_t& handle, GpuMetrics& g) {
    nvmlDevice_t d = nullptr;
    nvmlReturn_t status = nvmlDeviceGetHandleByIndex_v2(index, &d);
    if (status != NVML_SUCCESS) {
        fail("nvmlDeviceGetHandleByIndex_v2", status, index, true);
        return false;
    }
    g.index = index;
    std::array<char, kDeviceNameLength> name{};
    status = nvmlDeviceGetName(d, name.data(), kDeviceNameLength);
    if (status != NVML_SUCCESS) {
        fail("nvmlDeviceGetName", status, index, true);
        return false;
    }
    g.name = nvmlText(boundedText(name.data(), name.size()));
    std::array<char, kUuidLength> uuid{};
    status = nvmlDeviceGetUUID(d, uuid.data(), kUuidLength);
    if (status != NVML_SUCCESS) {
        fail("nvmlDeviceGetUUID", status, index, true);
        return false;
    }
    g.uuid = nvmlText(boundedText(uuid.data(), uuid.size()));
    nvmlPciInfo_t pci{};
    status = nvmlDeviceGetPciInfo_v2(d, &pci);
    if (status != NVML_SUCCESS) {
        fail("nvmlDeviceGetPciInfo_v2", status, index, true);
        return false;
    }
    g.pciBusId = nvmlText(boundedText(pci.busId, sizeof pci.busId));
    handle = d;
    return true;
}

// Memory is read first because it alone decides whether the device is kept; later failures are
// recorded and leave their figure empty. g.index and g.migMode must be set before the call: the
// first labels the errors, the second decides whether samples are asked for.
bool NvmlReads::readState(nvmlDevice_t d, GpuMetrics& g, unsigned long long lastSeen,
                          bool dropNotNewer, unsigned long long& newest, StateDetail* detail) {
    const unsigned int index = g.index;
    nvmlMemory_t memory{};
    nvmlReturn_t status = nvmlDeviceGetMemoryInfo(d, &memory);
    if (status != NVML_SUCCESS) {
        fail("nvmlDeviceGetMemoryInfo", status, index, true);
        return false;
    }
    g.memoryTotal = memory.total;
    g.memoryFree = memory.free;
    g.memoryUsed = memory.used;

    nvmlUtilization_t rates{};
    status = nvmlDeviceGetUtilizationRates(d, &rates);
    g.utilization.reset();
    if (status == NVML_SUCCESS) {
        g.utilization = DeviceUtilization{rates.gpu, rates.memory};
    } else if (!isNotSupported(status)) {
        fail("nvmlDeviceGetUtilizationRates", status, index, false);
    }

    // The caller may pass the same detail at every poll, so it is emptied here too; otherwise rows
    // of an earlier read would be taken for new ones.
    if (!c_.collectors.on(Collector::processes)) {
        g.processes.clear();
        if (detail != nullptr) {
            detail->listed.clear();
            detail->rows.clear();
        }
        return true;
    }
    const auto compute = processList("nvmlDeviceGetComputeRunningProcesses_v2",
                                     nvmlDeviceGetComputeRunningProcesses_v2, d, index);
    const auto graphics = processList("nvmlDeviceGetGraphicsRunningProcesses_v2",
                                      nvmlDeviceGetGraphicsRunningProcesses_v2, d, index);
    const std::vector<ListedProcess> listed = mergeProcessLists(compute, graphics);
    std::vector<UtilizationSample> taken =
        g.migMode ? std::vector<UtilizationSample>{} : samples(d, index, lastSeen);
    // Taken before old samples are dropped and starting from the caller's value, so newest can
    // only move forward.
    for (const UtilizationSample& s : taken) {
        newest = std::max<unsigned long long>(newest, s.timeStamp);
    }
    if (dropNotNewer) {
        std::erase_if(taken,
                      [lastSeen](const UtilizationSample& s) { return s.timeStamp <= lastSeen; });
    }
    std::vector<UtilizationSample> rows = newestSamples(std::move(taken));
    // The rows are used here before they are moved into detail below; the other way round the
    // processes would lose their utilization.
    g.processes = deviceProcesses(listed, rows);
    if (detail != nullptr) {
        detail->listed.clear();
        for (const ListedProcess& p : listed) {
            detail->listed.push_back(p.pid);
        }
        detail->rows = std::move(rows);
    }
    return true;
}

std::vector<ListedProcess> NvmlReads::runningProcesses(nvmlDevice_t d, unsigned int index) {
    const auto compute = processList("nvmlDeviceGetComputeRunningProcesses_v2",
                                     nvmlDeviceGetComputeRunningProcesses_v2, d, index);
    const auto graphics = processList("nvmlDeviceGetGraphicsRunningProcesses_v2",
                                      nvmlDeviceGetGraphicsRunningProcesses_v2, d, index);
    return mergeProcessLists(compute, graphics);
}

namespace {

// A sample's value as a number of percent, whatever its type; none for a
// negative or unknown one.
std::optional<double> percentOf(nvmlValueType_t type, const nvmlValue_t& value) {
    // The type tells which member of the union was filled, so only that one may be read.
    switch (type) {
    case NVML_VALUE_TYPE_DOUBLE:
        return value.dVal;
    case NVML_VALUE_TYPE_UNSIGNED_INT:
        return value.uiVal;
    case NVML_VALUE_TYPE_UNSIGNED_LONG:
        // 64 bits on Linux, 32 on Windows; the low bytes come first.
        if constexpr (sizeof(unsigned long) == 4) {
            return value.uiVal;
        } else {
            return static_cast<double>(value.ullVal);
        }
    case NVML_VALUE_TYPE_UNSIGNED_LONG_LONG:
        return static_cast<double>(value.ullVal);
    case NVML_VALUE_TYPE_SIGNED_LONG_LONG:
        return value.sllVal >= 0 ? std::optional<double>(static_cast<double>(value.sllVal))
                                 : std::nullopt;
    case NVML_VALUE_TYPE_SIGNED_INT:
        return value.siVal >= 0 ? std::optional<double>(value.siVal) : std::nullopt;
    default:
        return std::nullopt;
    }
}

} // namespace

// The caller must pass a value that is not negative and fits 32 bits, as the cast cuts towards
// zero: 42.5 gives whole 42 and a rest of 0.5, hence 43, while 42.4 stays 42.
std::uint32_t nearestPercent(double percent) {
    // Subtracting the whole part is exact, so the half is compared exactly
    // (percent + 0.5 would round 0.49999999999999994 up).
    const auto whole = static_cast<std::uint32_t>(percent);
    return whole + (percent - whole >= 0.5 ? 1 : 0);
}

// No value means the device lacks this type of samples; an empty vector means it has the type but
// nothing usable this time, whether nothing was new or the call failed.
std::optional<std::vector<DeviceSample>>
NvmlReads::deviceSamples(nvmlDevice_t d, unsigned int index, nvmlSamplingType_t type,
                         unsigned long long lastSeen, unsigned int& room) {
    nvmlValueType_t valueType = 0;
    nvmlReturn_t status = NVML_SUCCESS;
    if (room == 0) {
        // How many samples the driver keeps: asked once, then an array that
        // holds them all at every poll.
        unsigned int count = 0;
        status = nvmlDeviceGetSamples(d, type, lastSeen, &valueType, &count, nullptr);
        if (status == NVML_SUCCESS) {
            // At least 1, because a room of 0 stands for "not asked yet". If the size query fails,
            // room stays 0 and the fetch below is skipped.
            room = std::min(std::max(count, 1U), kMostEntries);
        }
    }
    std::vector<nvmlSample_t> raw;
    unsigned int count = room;
    if (status == NVML_SUCCESS) {
        raw.assign(room, nvmlSample_t{});
        status = nvmlDeviceGetSamples(d, type, lastSeen, &valueType, &count, raw.data());
    }
    if (status == NVML_ERROR_NOT_SUPPORTED || status == NVML_ERROR_FUNCTION_NOT_FOUND) {
        return std::nullopt;
    }
    std::vector<DeviceSample> samples;
    if (status == NVML_ERROR_INSUFFICIENT_SIZE) {
        room = 0; // the driver keeps more now: asked again at the next poll
    }
    if (status != NVML_SUCCESS) {
        // "Not found": nothing newer than lastSeen.
        if (status != NVML_ERROR_NOT_FOUND && status != NVML_ERROR_INSUFFICIENT_SIZE) {
            fail("nvmlDeviceGetSamples", status, index, false);
        }
        return samples;
    }
    raw.resize(std::min<std::size_t>(count, raw.size()));
    for (const nvmlSample_t& s : raw) {
        const std::optional<double> v = percentOf(valueType, s.sampleValue);
        // The range is checked before rounding, so 100.4 is dropped rather than reported as 100. A
        // NaN fails both comparisons and is dropped as well, which keeps it out of the integer
        // cast.
        if (s.timeStamp > lastSeen && v && *v >= 0 && *v <= 100) {
            samples.push_back(DeviceSample{s.timeStamp, nearestPercent(*v)});
        }
    }
    std::stable_sort(
        samples.begin(), samples.end(),
        [](const DeviceSample& a, const DeviceSample& b) { return a.timeStamp < b.timeStamp; });
    return samples;
}

std::optional<std::uint64_t> NvmlReads::energy(nvmlDevice_t d, unsigned int index) {
    unsigned long long millijoules = 0;
    const nvmlReturn_t status = nvmlDeviceGetTotalEnergyConsumption(d, &millijoules);
    if (status == NVML_SUCCESS) {
        return millijoules;
    }
    // A driver library without this function counts as a device without the counter, so neither
    // adds an error at each read.
    if (status != NVML_ERROR_NOT_SUPPORTED && status != NVML_ERROR_FUNCTION_NOT_FOUND) {
        fail("nvmlDeviceGetTotalEnergyConsumption", status, index, false);
    }
    return std::nullopt;
}

// One buffer serves all pids; its text is cut at its bound and cleaned straight into the
// directory's storage.
void NvmlReads::names(std::span<const std::uint32_t> pids, ProcessDirectory& directory) {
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
        // The pid gets its entry even without a name, so facts from the OS can still be attached
        // to it.
        directory.add(pid);
        if (status != NVML_ERROR_NO_PERMISSION && status != NVML_ERROR_NOT_FOUND &&
            status != kNoData && !isNotSupported(status)) {
            // Refused, gone or nameless processes are routine; anything else is
            // reported once, and the OS name is used.
            fail("nvmlSystemGetProcessName", status, std::nullopt, false);
        }
    }
}
