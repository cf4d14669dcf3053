// The GPU stand-in: a library exporting the NVML calls Korvane and
// korvane-metrics make, which answers from a scenario file instead of a
// driver. The file's path comes from NVML_STANDIN_SCENARIO; with
// NVML_STANDIN_LOG set, every call is appended to that file with its
// arguments. See scenario.h for the file's lines.
#include "nvml.h"
#include "scenario.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

const Scenario& scenario() {
    static const Scenario loaded = loadScenario(std::getenv("NVML_STANDIN_SCENARIO"));
    return loaded;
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
template <typename... Parts> void logCall(const Parts&... parts) {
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

bool initialised = false;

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

constexpr nvmlReturn_t kUninitialized = 1;
constexpr nvmlReturn_t kInvalidArgument = 2;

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
    if (!initialised) {
        return kUninitialized;
    }
    if (d == nullptr) {
        return kInvalidArgument;
    }
    const ProcessList& list = d->*which;
    // Calls are counted per device and list; the stand-in serves one program run.
    static std::map<const ProcessList*, unsigned int> calls;
    const unsigned int callIndex = calls[&list]++;
    if (list.status != NVML_SUCCESS) {
        return list.status;
    }
    const unsigned int size = list.size(callIndex);
    const unsigned int capacity = *infoCount;
    *infoCount = size;
    if (size == 0) {
        return NVML_SUCCESS;
    }
    if (infos == nullptr || capacity < size) {
        return NVML_ERROR_INSUFFICIENT_SIZE;
    }
    list.copy(infos, size, callIndex);
    return NVML_SUCCESS;
}

} // namespace

extern "C" {

nvmlReturn_t nvmlInit_v2() {
    logCall("nvmlInit_v2");
    const nvmlReturn_t status = scenario().init;
    initialised = status == NVML_SUCCESS;
    return status;
}

nvmlReturn_t nvmlShutdown() {
    logCall("nvmlShutdown");
    initialised = false;
    return scenario().shutdown;
}

const char* nvmlErrorString(nvmlReturn_t result) {
    logCall("nvmlErrorString ", result);
    return standInErrorText(result);
}

nvmlReturn_t nvmlDeviceGetCount_v2(unsigned int* deviceCount) {
    logCall("nvmlDeviceGetCount_v2");
    if (!initialised) {
        return kUninitialized;
    }
    if (scenario().countStatus == NVML_SUCCESS) {
        *deviceCount = scenario().count;
    }
    return scenario().countStatus;
}

nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index, nvmlDevice_t* device) {
    logCall("nvmlDeviceGetHandleByIndex_v2 ", index);
    const auto& devices = scenario().devices;
    if (!initialised) {
        return kUninitialized;
    }
    if (index >= devices.size()) {
        return kInvalidArgument;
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
    if (!initialised) {
        return kUninitialized;
    }
    if (d == nullptr) {
        return kInvalidArgument;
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
    if (!initialised) {
        return kUninitialized;
    }
    if (d == nullptr) {
        return kInvalidArgument;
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
    if (!initialised) {
        return kUninitialized;
    }
    if (d == nullptr) {
        return kInvalidArgument;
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
    if (!initialised) {
        return kUninitialized;
    }
    if (d == nullptr) {
        return kInvalidArgument;
    }
    const unsigned int available = d->sampleCount();
    if (utilization == nullptr) {
        *processSamplesCount = d->sizingCountSet ? d->sizingCount : available;
        return d->sizing;
    }
    const unsigned int capacity = *processSamplesCount;
    if (!d->fillingSet) {
        // A driver's answer: too small an array gets the size it needs.
        *processSamplesCount = available;
        if (capacity < available) {
            return NVML_ERROR_INSUFFICIENT_SIZE;
        }
        d->copySamples(utilization, available);
        return NVML_SUCCESS;
    }
    if (d->filling != NVML_SUCCESS) {
        return d->filling;
    }
    const unsigned int written = capacity < available ? capacity : available;
    d->copySamples(utilization, written);
    *processSamplesCount = d->fillingCountSet ? d->fillingCount : written;
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlSystemGetProcessName(unsigned int pid, char* name, unsigned int length) {
    logCall("nvmlSystemGetProcessName ", pid, " ", length);
    if (!initialised) {
        return kUninitialized;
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
    if (!initialised) {
        return kUninitialized;
    }
    if (d == nullptr) {
        return kInvalidArgument;
    }
    if (d->uuid == NVML_SUCCESS) {
        copyText(d->uuidText, uuid, length);
    }
    return d->uuid;
}

nvmlReturn_t nvmlDeviceGetUtilizationRates(nvmlDevice_t device, nvmlUtilization_t* utilization) {
    std::string label;
    const StandInDevice* d = deviceOf(device, label);
    logCall("nvmlDeviceGetUtilizationRates ", label);
    if (!initialised) {
        return kUninitialized;
    }
    if (d == nullptr) {
        return kInvalidArgument;
    }
    if (d->utilization == NVML_SUCCESS) {
        *utilization = d->rates;
    }
    return d->utilization;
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

} // extern "C"
