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

// What a call the scenario has no answer for gives: 3, after the session's
// and the device's own status.
nvmlReturn_t unanswered(const char* call, nvmlDevice_t device) {
    std::string label;
    const StandInDevice* d = deviceOf(device, label);
    logCall(call, " ", label);
    if (const nvmlReturn_t status = deviceStatus(d); status != NVML_SUCCESS) {
        return status;
    }
    return NVML_ERROR_NOT_SUPPORTED;
}

nvmlReturn_t unanswered(const char* call) {
    logCall(call);
    if (const nvmlReturn_t status = sessionStatus(); status != NVML_SUCCESS) {
        return status;
    }
    return NVML_ERROR_NOT_SUPPORTED;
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

// --- Health, events, MIG and GPM. ---

nvmlReturn_t nvmlDeviceGetTemperature(nvmlDevice_t device, nvmlTemperatureSensors_t /*sensorType*/,
                                      unsigned int* /*temp*/) {
    return unanswered("nvmlDeviceGetTemperature", device);
}

nvmlReturn_t nvmlDeviceGetTemperatureThreshold(nvmlDevice_t device,
                                               nvmlTemperatureThresholds_t /*thresholdType*/,
                                               unsigned int* /*temp*/) {
    return unanswered("nvmlDeviceGetTemperatureThreshold", device);
}

nvmlReturn_t nvmlDeviceGetFieldValues(nvmlDevice_t device, int /*valuesCount*/,
                                      nvmlFieldValue_t* /*values*/) {
    return unanswered("nvmlDeviceGetFieldValues", device);
}

nvmlReturn_t nvmlDeviceGetPowerUsage(nvmlDevice_t device, unsigned int* /*power*/) {
    return unanswered("nvmlDeviceGetPowerUsage", device);
}

nvmlReturn_t nvmlDeviceGetEnforcedPowerLimit(nvmlDevice_t device, unsigned int* /*limit*/) {
    return unanswered("nvmlDeviceGetEnforcedPowerLimit", device);
}

nvmlReturn_t nvmlDeviceGetPowerManagementLimitConstraints(nvmlDevice_t device,
                                                          unsigned int* /*minLimit*/,
                                                          unsigned int* /*maxLimit*/) {
    return unanswered("nvmlDeviceGetPowerManagementLimitConstraints", device);
}

nvmlReturn_t nvmlDeviceGetClockInfo(nvmlDevice_t device, nvmlClockType_t /*type*/,
                                    unsigned int* /*clock*/) {
    return unanswered("nvmlDeviceGetClockInfo", device);
}

nvmlReturn_t nvmlDeviceGetMaxClockInfo(nvmlDevice_t device, nvmlClockType_t /*type*/,
                                       unsigned int* /*clock*/) {
    return unanswered("nvmlDeviceGetMaxClockInfo", device);
}

nvmlReturn_t nvmlDeviceGetNumFans(nvmlDevice_t device, unsigned int* /*numFans*/) {
    return unanswered("nvmlDeviceGetNumFans", device);
}

nvmlReturn_t nvmlDeviceGetFanSpeed(nvmlDevice_t device, unsigned int* /*speed*/) {
    return unanswered("nvmlDeviceGetFanSpeed", device);
}

nvmlReturn_t nvmlDeviceGetFanSpeed_v2(nvmlDevice_t device, unsigned int /*fan*/,
                                      unsigned int* /*speed*/) {
    return unanswered("nvmlDeviceGetFanSpeed_v2", device);
}

nvmlReturn_t nvmlDeviceGetPerformanceState(nvmlDevice_t device, nvmlPstates_t* /*pState*/) {
    return unanswered("nvmlDeviceGetPerformanceState", device);
}

nvmlReturn_t nvmlDeviceGetCurrentClocksEventReasons(nvmlDevice_t device,
                                                    unsigned long long* /*clocksEventReasons*/) {
    return unanswered("nvmlDeviceGetCurrentClocksEventReasons", device);
}

nvmlReturn_t
nvmlDeviceGetSupportedClocksEventReasons(nvmlDevice_t device,
                                         unsigned long long* /*supportedClocksEventReasons*/) {
    return unanswered("nvmlDeviceGetSupportedClocksEventReasons", device);
}

nvmlReturn_t
nvmlDeviceGetCurrentClocksThrottleReasons(nvmlDevice_t device,
                                          unsigned long long* /*clocksThrottleReasons*/) {
    return unanswered("nvmlDeviceGetCurrentClocksThrottleReasons", device);
}

nvmlReturn_t nvmlDeviceGetSupportedClocksThrottleReasons(
    nvmlDevice_t device, unsigned long long* /*supportedClocksThrottleReasons*/) {
    return unanswered("nvmlDeviceGetSupportedClocksThrottleReasons", device);
}

nvmlReturn_t nvmlDeviceGetViolationStatus(nvmlDevice_t device,
                                          nvmlPerfPolicyType_t /*perfPolicyType*/,
                                          nvmlViolationTime_t* /*violTime*/) {
    return unanswered("nvmlDeviceGetViolationStatus", device);
}

nvmlReturn_t nvmlDeviceGetEccMode(nvmlDevice_t device, nvmlEnableState_t* /*current*/,
                                  nvmlEnableState_t* /*pending*/) {
    return unanswered("nvmlDeviceGetEccMode", device);
}

nvmlReturn_t nvmlDeviceGetTotalEccErrors(nvmlDevice_t device, nvmlMemoryErrorType_t /*errorType*/,
                                         nvmlEccCounterType_t /*counterType*/,
                                         unsigned long long* /*eccCounts*/) {
    return unanswered("nvmlDeviceGetTotalEccErrors", device);
}

nvmlReturn_t nvmlDeviceGetRetiredPages_v2(nvmlDevice_t device, nvmlPageRetirementCause_t /*cause*/,
                                          unsigned int* /*pageCount*/,
                                          unsigned long long* /*addresses*/,
                                          unsigned long long* /*timestamps*/) {
    return unanswered("nvmlDeviceGetRetiredPages_v2", device);
}

nvmlReturn_t nvmlDeviceGetRetiredPagesPendingStatus(nvmlDevice_t device,
                                                    nvmlEnableState_t* /*isPending*/) {
    return unanswered("nvmlDeviceGetRetiredPagesPendingStatus", device);
}

nvmlReturn_t nvmlDeviceGetRemappedRows(nvmlDevice_t device, unsigned int* /*corrRows*/,
                                       unsigned int* /*uncRows*/, unsigned int* /*isPending*/,
                                       unsigned int* /*failureOccurred*/) {
    return unanswered("nvmlDeviceGetRemappedRows", device);
}

nvmlReturn_t nvmlDeviceGetCurrPcieLinkGeneration(nvmlDevice_t device,
                                                 unsigned int* /*currLinkGen*/) {
    return unanswered("nvmlDeviceGetCurrPcieLinkGeneration", device);
}

nvmlReturn_t nvmlDeviceGetCurrPcieLinkWidth(nvmlDevice_t device, unsigned int* /*currLinkWidth*/) {
    return unanswered("nvmlDeviceGetCurrPcieLinkWidth", device);
}

nvmlReturn_t nvmlDeviceGetMaxPcieLinkGeneration(nvmlDevice_t device, unsigned int* /*maxLinkGen*/) {
    return unanswered("nvmlDeviceGetMaxPcieLinkGeneration", device);
}

nvmlReturn_t nvmlDeviceGetMaxPcieLinkWidth(nvmlDevice_t device, unsigned int* /*maxLinkWidth*/) {
    return unanswered("nvmlDeviceGetMaxPcieLinkWidth", device);
}

nvmlReturn_t nvmlDeviceGetPcieReplayCounter(nvmlDevice_t device, unsigned int* /*value*/) {
    return unanswered("nvmlDeviceGetPcieReplayCounter", device);
}

nvmlReturn_t nvmlDeviceGetPcieThroughput(nvmlDevice_t device, nvmlPcieUtilCounter_t /*counter*/,
                                         unsigned int* /*value*/) {
    return unanswered("nvmlDeviceGetPcieThroughput", device);
}

nvmlReturn_t nvmlDeviceGetNvLinkState(nvmlDevice_t device, unsigned int /*link*/,
                                      nvmlEnableState_t* /*isActive*/) {
    return unanswered("nvmlDeviceGetNvLinkState", device);
}

nvmlReturn_t nvmlDeviceGetNvLinkErrorCounter(nvmlDevice_t device, unsigned int /*link*/,
                                             nvmlNvLinkErrorCounter_t /*counter*/,
                                             unsigned long long* /*counterValue*/) {
    return unanswered("nvmlDeviceGetNvLinkErrorCounter", device);
}

nvmlReturn_t nvmlDeviceGetVbiosVersion(nvmlDevice_t device, char* /*version*/,
                                       unsigned int /*length*/) {
    return unanswered("nvmlDeviceGetVbiosVersion", device);
}

nvmlReturn_t nvmlDeviceGetSerial(nvmlDevice_t device, char* /*serial*/, unsigned int /*length*/) {
    return unanswered("nvmlDeviceGetSerial", device);
}

nvmlReturn_t nvmlDeviceGetBoardPartNumber(nvmlDevice_t device, char* /*partNumber*/,
                                          unsigned int /*length*/) {
    return unanswered("nvmlDeviceGetBoardPartNumber", device);
}

nvmlReturn_t nvmlDeviceGetPersistenceMode(nvmlDevice_t device, nvmlEnableState_t* /*mode*/) {
    return unanswered("nvmlDeviceGetPersistenceMode", device);
}

nvmlReturn_t nvmlDeviceGetComputeMode(nvmlDevice_t device, nvmlComputeMode_t* /*mode*/) {
    return unanswered("nvmlDeviceGetComputeMode", device);
}

nvmlReturn_t nvmlSystemGetDriverVersion(char* /*version*/, unsigned int /*length*/) {
    return unanswered("nvmlSystemGetDriverVersion");
}

nvmlReturn_t nvmlSystemGetNVMLVersion(char* /*version*/, unsigned int /*length*/) {
    return unanswered("nvmlSystemGetNVMLVersion");
}

nvmlReturn_t nvmlSystemGetCudaDriverVersion_v2(int* /*cudaDriverVersion*/) {
    return unanswered("nvmlSystemGetCudaDriverVersion_v2");
}

nvmlReturn_t nvmlEventSetCreate(nvmlEventSet_t* /*set*/) {
    return unanswered("nvmlEventSetCreate");
}

nvmlReturn_t nvmlEventSetFree(nvmlEventSet_t /*set*/) {
    return unanswered("nvmlEventSetFree");
}

nvmlReturn_t nvmlDeviceGetSupportedEventTypes(nvmlDevice_t device,
                                              unsigned long long* /*eventTypes*/) {
    return unanswered("nvmlDeviceGetSupportedEventTypes", device);
}

nvmlReturn_t nvmlDeviceRegisterEvents(nvmlDevice_t device, unsigned long long /*eventTypes*/,
                                      nvmlEventSet_t /*set*/) {
    return unanswered("nvmlDeviceRegisterEvents", device);
}

nvmlReturn_t nvmlEventSetWait_v2(nvmlEventSet_t /*set*/, nvmlEventData_t* /*data*/,
                                 unsigned int /*timeoutms*/) {
    return unanswered("nvmlEventSetWait_v2");
}

nvmlReturn_t nvmlDeviceGetMigMode(nvmlDevice_t device, unsigned int* /*currentMode*/,
                                  unsigned int* /*pendingMode*/) {
    return unanswered("nvmlDeviceGetMigMode", device);
}

nvmlReturn_t nvmlDeviceGetMaxMigDeviceCount(nvmlDevice_t device, unsigned int* /*count*/) {
    return unanswered("nvmlDeviceGetMaxMigDeviceCount", device);
}

nvmlReturn_t nvmlDeviceGetMigDeviceHandleByIndex(nvmlDevice_t device, unsigned int /*index*/,
                                                 nvmlDevice_t* /*migDevice*/) {
    return unanswered("nvmlDeviceGetMigDeviceHandleByIndex", device);
}

nvmlReturn_t nvmlDeviceIsMigDeviceHandle(nvmlDevice_t device, unsigned int* /*isMigDevice*/) {
    return unanswered("nvmlDeviceIsMigDeviceHandle", device);
}

nvmlReturn_t nvmlDeviceGetDeviceHandleFromMigDeviceHandle(nvmlDevice_t migDevice,
                                                          nvmlDevice_t* /*device*/) {
    return unanswered("nvmlDeviceGetDeviceHandleFromMigDeviceHandle", migDevice);
}

nvmlReturn_t nvmlDeviceGetGpuInstanceId(nvmlDevice_t device, unsigned int* /*id*/) {
    return unanswered("nvmlDeviceGetGpuInstanceId", device);
}

nvmlReturn_t nvmlDeviceGetComputeInstanceId(nvmlDevice_t device, unsigned int* /*id*/) {
    return unanswered("nvmlDeviceGetComputeInstanceId", device);
}

nvmlReturn_t nvmlDeviceGetAttributes_v2(nvmlDevice_t device,
                                        nvmlDeviceAttributes_t* /*attributes*/) {
    return unanswered("nvmlDeviceGetAttributes_v2", device);
}

nvmlReturn_t nvmlDeviceGetGpuInstanceProfileInfo(nvmlDevice_t device, unsigned int /*profile*/,
                                                 nvmlGpuInstanceProfileInfo_t* /*info*/) {
    return unanswered("nvmlDeviceGetGpuInstanceProfileInfo", device);
}

nvmlReturn_t nvmlDeviceGetGpuInstanceProfileInfoV(nvmlDevice_t device, unsigned int /*profile*/,
                                                  nvmlGpuInstanceProfileInfo_v2_t* /*info*/) {
    return unanswered("nvmlDeviceGetGpuInstanceProfileInfoV", device);
}

nvmlReturn_t nvmlDeviceGetMemoryInfo_v2(nvmlDevice_t device, nvmlMemory_v2_t* /*memory*/) {
    return unanswered("nvmlDeviceGetMemoryInfo_v2", device);
}

nvmlReturn_t nvmlGpmQueryDeviceSupport(nvmlDevice_t device, nvmlGpmSupport_t* /*gpmSupport*/) {
    return unanswered("nvmlGpmQueryDeviceSupport", device);
}

nvmlReturn_t nvmlGpmSampleAlloc(nvmlGpmSample_t* /*gpmSample*/) {
    return unanswered("nvmlGpmSampleAlloc");
}

nvmlReturn_t nvmlGpmSampleFree(nvmlGpmSample_t /*gpmSample*/) {
    return unanswered("nvmlGpmSampleFree");
}

nvmlReturn_t nvmlGpmSampleGet(nvmlDevice_t device, nvmlGpmSample_t /*gpmSample*/) {
    return unanswered("nvmlGpmSampleGet", device);
}

nvmlReturn_t nvmlGpmMigSampleGet(nvmlDevice_t device, unsigned int /*gpuInstanceId*/,
                                 nvmlGpmSample_t /*gpmSample*/) {
    return unanswered("nvmlGpmMigSampleGet", device);
}

nvmlReturn_t nvmlGpmMetricsGet(nvmlGpmMetricsGet_t* /*metricsGet*/) {
    return unanswered("nvmlGpmMetricsGet");
}

} // extern "C"
