// The GPU stand-in: a library exporting the NVML calls Korvane and
// korvane-metrics make, which answers from a scenario file instead of a
// driver. The file's path comes from NVML_STANDIN_SCENARIO; with
// NVML_STANDIN_LOG set, every call is appended to that file with its
// arguments. See scenario.h for the file's lines.
#include "nvml.h"
#include "scenario.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// The stand-in's clock, started by the first call into the library: before
// the scenario is read, so that reading a large one takes no time off it.
// A test in the library's own process may set it instead (standInSetClock).
struct Clock {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::uint64_t epochAtStart =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    std::optional<std::uint64_t> setMs; // the time set by a test, if any
};

Clock& startedClock() {
    static Clock clock;
    return clock;
}

// Every scenario read, kept for the handles given out, which point into
// them.
std::vector<std::unique_ptr<const Scenario>>& keptScenarios() {
    static std::vector<std::unique_ptr<const Scenario>> kept;
    return kept;
}

// The scenario in force: read from NVML_STANDIN_SCENARIO at the first call,
// replaced by standInReload.
const Scenario*& currentScenario() {
    static const Scenario* current = [] {
        keptScenarios().push_back(
            std::make_unique<const Scenario>(loadScenario(std::getenv("NVML_STANDIN_SCENARIO"))));
        return keptScenarios().back().get();
    }();
    return current;
}

const Scenario& scenario() {
    (void)startedClock();
    return *currentScenario();
}

// Now on the stand-in's clock, in milliseconds.
std::uint64_t nowMs() {
    using namespace std::chrono;
    const Clock& clock = startedClock();
    if (clock.setMs) {
        return *clock.setMs;
    }
    const auto elapsed = duration_cast<milliseconds>(steady_clock::now() - clock.start).count();
    return scenario().clockOffset + static_cast<std::uint64_t>(elapsed);
}

// The epoch time stamp, in microseconds, of 0 on the stand-in's clock.
std::uint64_t epochAtZero() {
    return startedClock().epochAtStart - scenario().clockOffset * 1000;
}

std::FILE* logFile() {
    static std::FILE* const log = [] {
        const char* path = std::getenv("NVML_STANDIN_LOG");
        return path != nullptr ? std::fopen(path, "a") : nullptr;
    }();
    return log;
}

void appendPart(std::string& line, const char* part) {
    line += part;
}
void appendPart(std::string& line, const std::string& part) {
    line += part;
}
void appendPart(std::string& line, unsigned long long part) {
    line += std::to_string(part);
}

// Appends one line to the call log; without a log it builds nothing.
// Every call begins here, so the first one starts the clock.
template <typename... Parts> void logCall(const Parts&... parts) {
    (void)startedClock();
    std::FILE* const log = logFile();
    if (log == nullptr) {
        return;
    }
    std::string line;
    (appendPart(line, parts), ...);
    line.push_back('\n');
    // The log is for reading after the run; a failed write only shortens it.
    (void)std::fputs(line.c_str(), log);
    (void)std::fflush(log);
}

// The open session: the time of its nvmlInit_v2, or kEndOfTime for none.
std::atomic<std::uint64_t> sessionBegan{kEndOfTime};

bool initialised() {
    return sessionBegan.load() != kEndOfTime;
}

constexpr nvmlReturn_t kUninitialized = 1;
constexpr nvmlReturn_t kInvalidArgument = 2;

// What a call past nvmlInit_v2 answers before looking at its arguments: the
// outage's status, or 1 outside a session, or 0.
nvmlReturn_t sessionStatus() {
    if (!scenario().hangs.empty()) {
        if (const std::uint64_t wait = hangWait(scenario(), nowMs()); wait > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        }
    }
    if (!scenario().outages.empty()) {
        const std::uint64_t began = sessionBegan.load();
        const nvmlReturn_t status =
            outageStatus(scenario(), nowMs(),
                         began != kEndOfTime ? std::optional<std::uint64_t>(began) : std::nullopt);
        if (status != NVML_SUCCESS) {
            return status;
        }
    }
    return initialised() ? NVML_SUCCESS : kUninitialized;
}

// The same, then 2 for a handle this library never gave, 15 once the device is lost.
nvmlReturn_t deviceStatus(const StandInDevice* d) {
    const nvmlReturn_t status = sessionStatus();
    if (status != NVML_SUCCESS) {
        return status;
    }
    if (d == nullptr) {
        return kInvalidArgument;
    }
    return d->lostFrom != kEndOfTime || !d->absent.empty() ? lostStatus(*d, nowMs()) : NVML_SUCCESS;
}

// The device a handle stands for, or null for a handle this library never gave.
const StandInDevice* deviceOf(nvmlDevice_t handle, std::string& label) {
    const auto& devices = scenario().devices;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (reinterpret_cast<nvmlDevice_t>(const_cast<StandInDevice*>(&devices[i])) == handle) {
            label = std::to_string(i);
            return &devices[i];
        }
    }
    label.assign(1, '?');
    return nullptr;
}

// Copies text like the driver does: up to the buffer's length, with a
// terminator only when there is room for one.
void copyText(const std::string& text, char* buffer, unsigned int length) {
    const std::size_t n = text.size() < length ? text.size() : length;
    std::memcpy(buffer, text.data(), n);
    if (n < length) {
        buffer[n] = '\0';
    }
}

// Calls are counted per device and list; the stand-in serves one program
// run (or one scenario of a test, see standInReload).
std::mutex listCallsLock;
std::map<const ProcessList*, unsigned int> listCalls;

// One running-process list call, answered like a driver: the list as it is
// at this call (it may have grown since the last one), or 7 and the size it
// needs when the array is too small.
nvmlReturn_t runningProcesses(const char* call, ProcessList StandInDevice::*which,
                              nvmlDevice_t device, unsigned int* infoCount,
                              nvmlProcessInfo_v2_t* infos) {
    std::string label;
    const StandInDevice* d = deviceOf(device, label);
    if (infoCount == nullptr) {
        logCall(call, label, (infos != nullptr ? " array" : " null"), " none");
        return kInvalidArgument;
    }
    logCall(call, label, (infos != nullptr ? " array " : " null "), *infoCount);
    if (const nvmlReturn_t status = deviceStatus(d); status != NVML_SUCCESS) {
        return status;
    }
    const ProcessList& list = d->*which;
    unsigned int callIndex = 0;
    {
        const std::lock_guard<std::mutex> held(listCallsLock);
        callIndex = listCalls[&list]++;
    }
    if (list.status != NVML_SUCCESS) {
        return list.status;
    }
    const std::uint64_t now = list.timed.empty() ? 0 : nowMs();
    const unsigned int size = list.size(callIndex, now);
    const unsigned int capacity = *infoCount;
    *infoCount = size;
    if (size == 0) {
        return NVML_SUCCESS;
    }
    if (infos == nullptr || capacity < size) {
        return NVML_ERROR_INSUFFICIENT_SIZE;
    }
    list.copy(infos, size, callIndex, now);
    return NVML_SUCCESS;
}

// nvmlDeviceGetProcessUtilization from the timeline, answered like a driver.
nvmlReturn_t timedProcessUtilization(const StandInDevice& d, nvmlProcessUtilizationSample_t* out,
                                     unsigned int* count, unsigned long long lastSeen) {
    const std::vector<UtilizationSample> samples =
        timedSamples(scenario(), d, nowMs(), epochAtZero(), lastSeen);
    const auto available = static_cast<unsigned int>(samples.size());
    const unsigned int capacity = *count;
    *count = available;
    if (available == 0) {
        return NVML_ERROR_NOT_FOUND;
    }
    if (out == nullptr || capacity < available) {
        return NVML_ERROR_INSUFFICIENT_SIZE;
    }
    std::memcpy(out, samples.data(), samples.size() * sizeof samples[0]);
    return NVML_SUCCESS;
}

} // namespace

extern "C" {

nvmlReturn_t nvmlInit_v2() {
    logCall("nvmlInit_v2");
    const Scenario& s = scenario();
    if (!s.outages.empty() && outageStatus(s, nowMs(), std::nullopt) != NVML_SUCCESS) {
        return kDriverNotLoaded; // an open session stays open
    }
    const nvmlReturn_t status = s.init;
    sessionBegan = status == NVML_SUCCESS ? nowMs() : kEndOfTime;
    return status;
}

nvmlReturn_t nvmlShutdown() {
    logCall("nvmlShutdown");
    sessionBegan = kEndOfTime;
    return scenario().shutdown;
}

const char* nvmlErrorString(nvmlReturn_t result) {
    logCall("nvmlErrorString ", result);
    return standInErrorText(result);
}

nvmlReturn_t nvmlDeviceGetCount_v2(unsigned int* deviceCount) {
    logCall("nvmlDeviceGetCount_v2");
    if (const nvmlReturn_t status = sessionStatus(); status != NVML_SUCCESS) {
        return status;
    }
    if (scenario().countStatus == NVML_SUCCESS) {
        *deviceCount = scenario().timeline ? presentCount(scenario(), nowMs()) : scenario().count;
    }
    return scenario().countStatus;
}

nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index, nvmlDevice_t* device) {
    logCall("nvmlDeviceGetHandleByIndex_v2 ", index);
    const auto& devices = scenario().devices;
    if (const nvmlReturn_t status = sessionStatus(); status != NVML_SUCCESS) {
        return status;
    }
    if (index >= devices.size()) {
        return kInvalidArgument;
    }
    if ((devices[index].lostFrom != kEndOfTime || !devices[index].absent.empty()) &&
        lostStatus(devices[index], nowMs()) != NVML_SUCCESS) {
        return kGpuIsLost;
    }
    if (devices[index].handle == NVML_SUCCESS) {
        *device = reinterpret_cast<nvmlDevice_t>(const_cast<StandInDevice*>(&devices[index]));
    }
    return devices[index].handle;
}

nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t device, char* name, unsigned int length) {
    std::string label;
    const StandInDevice* d = deviceOf(device, label);
    logCall("nvmlDeviceGetName ", label, " ", length);
    if (const nvmlReturn_t status = deviceStatus(d); status != NVML_SUCCESS) {
        return status;
    }
    if (d->name == NVML_SUCCESS) {
        copyText(d->nameText, name, length);
    }
    return d->name;
}

nvmlReturn_t nvmlDeviceGetPciInfo_v2(nvmlDevice_t device, nvmlPciInfo_t* pci) {
    std::string label;
    const StandInDevice* d = deviceOf(device, label);
    logCall("nvmlDeviceGetPciInfo_v2 ", label);
    if (const nvmlReturn_t status = deviceStatus(d); status != NVML_SUCCESS) {
        return status;
    }
    if (d->pci == NVML_SUCCESS) {
        std::memset(pci, 0, sizeof *pci);
        copyText(d->busId, pci->busIdLegacy, sizeof pci->busIdLegacy);
        copyText(d->busId, pci->busId, sizeof pci->busId);
    }
    return d->pci;
}

nvmlReturn_t nvmlDeviceGetMemoryInfo(nvmlDevice_t device, nvmlMemory_t* memory) {
    std::string label;
    const StandInDevice* d = deviceOf(device, label);
    logCall("nvmlDeviceGetMemoryInfo ", label);
    if (const nvmlReturn_t status = deviceStatus(d); status != NVML_SUCCESS) {
        return status;
    }
    if (d->memory == NVML_SUCCESS) {
        *memory = nvmlMemory_t{d->total, d->free, d->used};
    }
    return d->memory;
}

nvmlReturn_t nvmlDeviceGetProcessUtilization(nvmlDevice_t device,
                                             nvmlProcessUtilizationSample_t* utilization,
                                             unsigned int* processSamplesCount,
                                             unsigned long long lastSeenTimeStamp) {
    std::string label;
    const StandInDevice* d = deviceOf(device, label);
    logCall("nvmlDeviceGetProcessUtilization ", label,
            (utilization != nullptr ? " array " : " null "), *processSamplesCount, " ",
            lastSeenTimeStamp);
    if (const nvmlReturn_t status = deviceStatus(d); status != NVML_SUCCESS) {
        return status;
    }
    if (d->timedSamples) {
        return timedProcessUtilization(*d, utilization, processSamplesCount, lastSeenTimeStamp);
    }
    const unsigned int available = d->sampleCount();
    if (utilization == nullptr) {
        *processSamplesCount = d->sizingCount.value_or(available);
        return d->sizing.value_or(NVML_ERROR_INSUFFICIENT_SIZE);
    }
    const unsigned int capacity = *processSamplesCount;
    if (!d->filling) {
        // A driver's answer: too small an array gets the size it needs.
        *processSamplesCount = available;
        if (capacity < available) {
            return NVML_ERROR_INSUFFICIENT_SIZE;
        }
        d->copySamples(utilization, available);
        return NVML_SUCCESS;
    }
    if (*d->filling != NVML_SUCCESS) {
        return *d->filling;
    }
    const unsigned int written = capacity < available ? capacity : available;
    d->copySamples(utilization, written);
    *processSamplesCount = d->fillingCount.value_or(written);
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlSystemGetProcessName(unsigned int pid, char* name, unsigned int length) {
    logCall("nvmlSystemGetProcessName ", pid, " ", length);
    if (const nvmlReturn_t status = sessionStatus(); status != NVML_SUCCESS) {
        return status;
    }
    const StandInProcess answer = scenario().process(pid);
    if (answer.status == NVML_SUCCESS) {
        copyText(answer.name, name, length);
    }
    return answer.status;
}

nvmlReturn_t nvmlDeviceGetUUID(nvmlDevice_t device, char* uuid, unsigned int length) {
    std::string label;
    const StandInDevice* d = deviceOf(device, label);
    logCall("nvmlDeviceGetUUID ", label, " ", length);
    if (const nvmlReturn_t status = deviceStatus(d); status != NVML_SUCCESS) {
        return status;
    }
    if (d->uuid == NVML_SUCCESS) {
        copyText(d->uuidText.value_or(""), uuid, length);
    }
    return d->uuid;
}

nvmlReturn_t nvmlDeviceGetUtilizationRates(nvmlDevice_t device, nvmlUtilization_t* utilization) {
    std::string label;
    const StandInDevice* d = deviceOf(device, label);
    logCall("nvmlDeviceGetUtilizationRates ", label);
    if (const nvmlReturn_t status = deviceStatus(d); status != NVML_SUCCESS) {
        return status;
    }
    if (d->timedRates) {
        *utilization = timedRates(scenario(), *d, nowMs());
        return NVML_SUCCESS;
    }
    const nvmlReturn_t status = d->utilization.value_or(NVML_SUCCESS);
    if (status == NVML_SUCCESS) {
        *utilization = d->rates;
    }
    return status;
}

nvmlReturn_t nvmlDeviceGetComputeRunningProcesses_v2(nvmlDevice_t device, unsigned int* infoCount,
                                                     nvmlProcessInfo_v2_t* infos) {
    return runningProcesses("nvmlDeviceGetComputeRunningProcesses_v2 ", &StandInDevice::compute,
                            device, infoCount, infos);
}

nvmlReturn_t nvmlDeviceGetGraphicsRunningProcesses_v2(nvmlDevice_t device, unsigned int* infoCount,
                                                      nvmlProcessInfo_v2_t* infos) {
    return runningProcesses("nvmlDeviceGetGraphicsRunningProcesses_v2 ", &StandInDevice::graphics,
                            device, infoCount, infos);
}

// --- For tests that load the stand-in into their own process. ---

// Reads the scenario at path in place of the one in force, as a driver
// reload would: no session open, the lists' calls counted from 0; the clock
// goes on.
void standInReload(const char* path) {
    (void)scenario();
    keptScenarios().push_back(std::make_unique<const Scenario>(loadScenario(path)));
    currentScenario() = keptScenarios().back().get();
    sessionBegan = kEndOfTime;
    const std::lock_guard<std::mutex> held(listCallsLock);
    listCalls.clear();
}

// From now on the stand-in's clock reads ms until set again.
void standInSetClock(unsigned long long ms) {
    startedClock().setMs = ms;
}

// The epoch time stamp, in microseconds, of 0 on the stand-in's clock.
unsigned long long standInEpochAtZero() {
    return epochAt(scenario(), epochAtZero(), nowMs());
}

nvmlReturn_t nvmlDeviceGetSamples(nvmlDevice_t device, nvmlSamplingType_t type,
                                  unsigned long long lastSeenTimeStamp,
                                  nvmlValueType_t* sampleValType, unsigned int* sampleCount,
                                  nvmlSample_t* samples) {
    std::string label;
    const StandInDevice* d = deviceOf(device, label);
    if (sampleCount == nullptr || sampleValType == nullptr) {
        logCall("nvmlDeviceGetSamples ", label, " ", type, " none");
        return kInvalidArgument;
    }
    logCall("nvmlDeviceGetSamples ", label, " ", type, (samples != nullptr ? " array " : " null "),
            *sampleCount, " ", lastSeenTimeStamp);
    if (const nvmlReturn_t status = deviceStatus(d); status != NVML_SUCCESS) {
        return status;
    }
    if (type < NVML_GPU_UTILIZATION_SAMPLES || type > NVML_DEC_UTILIZATION_SAMPLES) {
        return NVML_ERROR_NOT_SUPPORTED; // the clocks and power the stand-in has none of
    }
    if (const auto& status = d->deviceSamples[type - 1]) {
        if (*status != NVML_SUCCESS) {
            return *status;
        }
    } else if (!scenario().timeline) {
        return NVML_ERROR_NOT_SUPPORTED;
    }
    *sampleValType = NVML_VALUE_TYPE_UNSIGNED_INT;
    if (samples == nullptr) {
        *sampleCount = scenario().deviceBuffer;
        return NVML_SUCCESS;
    }
    const std::vector<nvmlSample_t> taken =
        deviceSamples(scenario(), *d, type, nowMs(), epochAtZero(), lastSeenTimeStamp);
    if (taken.empty()) {
        *sampleCount = 0;
        return NVML_ERROR_NOT_FOUND;
    }
    const std::size_t n = taken.size() < *sampleCount ? taken.size() : *sampleCount;
    std::memcpy(samples, taken.data(), n * sizeof taken[0]);
    *sampleCount = static_cast<unsigned int>(n);
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetTotalEnergyConsumption(nvmlDevice_t device, unsigned long long* energy) {
    std::string label;
    const StandInDevice* d = deviceOf(device, label);
    logCall("nvmlDeviceGetTotalEnergyConsumption ", label);
    if (const nvmlReturn_t status = deviceStatus(d); status != NVML_SUCCESS) {
        return status;
    }
    const nvmlReturn_t status =
        d->energy.value_or(d->power ? NVML_SUCCESS : NVML_ERROR_NOT_SUPPORTED);
    if (status == NVML_SUCCESS) {
        *energy = energyAt(scenario(), *d, nowMs());
    }
    return status;
}

} // extern "C"
