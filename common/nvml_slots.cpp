// The NVML functions of nvml.h as forwarders through slots, which the
// platform's loader fills (see nvml_slots.h).
#include "nvml_slots.h"
#include "nvml.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace {

// The functions nvml.h declares, in the order of kNames.
enum Call : std::size_t {
    Init,
    Shutdown,
    ErrorString,
    GetCount,
    GetHandleByIndex,
    GetName,
    GetPciInfo,
    GetMemoryInfo,
    GetProcessUtilization,
    SystemGetProcessName,
    GetUuid,
    GetUtilizationRates,
    GetComputeRunningProcesses,
    GetGraphicsRunningProcesses,
    kCallCount
};

constexpr std::array<const char*, kCallCount> kNames = {
    "nvmlInit_v2",
    "nvmlShutdown",
    "nvmlErrorString",
    "nvmlDeviceGetCount_v2",
    "nvmlDeviceGetHandleByIndex_v2",
    "nvmlDeviceGetName",
    "nvmlDeviceGetPciInfo_v2",
    "nvmlDeviceGetMemoryInfo",
    "nvmlDeviceGetProcessUtilization",
    "nvmlSystemGetProcessName",
    "nvmlDeviceGetUUID",
    "nvmlDeviceGetUtilizationRates",
    "nvmlDeviceGetComputeRunningProcesses_v2",
    "nvmlDeviceGetGraphicsRunningProcesses_v2",
};

std::array<AnyFunction, kCallCount> slots{};

template <typename Function> Function* slot(Call call) {
    return reinterpret_cast<Function*>(slots[call]);
}

template <typename Function, typename... Args> nvmlReturn_t forward(Call call, Args... args) {
    Function* const function = slot<Function>(call);
    return function != nullptr ? function(args...) : NVML_ERROR_FUNCTION_NOT_FOUND;
}

} // namespace

void fillNvmlSlots(AnyFunction (*lookup)(const char* name)) {
    for (std::size_t k = 0; k < kCallCount; ++k) {
        slots[k] = lookup(kNames[k]);
    }
}

bool nvmlSlotsHold(std::initializer_list<std::string_view> calls) {
    return std::all_of(calls.begin(), calls.end(), [](std::string_view name) {
        const auto* known = std::find(kNames.begin(), kNames.end(), name);
        return known != kNames.end() &&
               slots[static_cast<std::size_t>(known - kNames.begin())] != nullptr;
    });
}

extern "C" {

nvmlReturn_t nvmlInit_v2() {
    return forward<decltype(nvmlInit_v2)>(Init);
}

nvmlReturn_t nvmlShutdown() {
    return forward<decltype(nvmlShutdown)>(Shutdown);
}

const char* nvmlErrorString(nvmlReturn_t result) {
    auto* const function = slot<decltype(nvmlErrorString)>(ErrorString);
    return function != nullptr ? function(result) : "Function Not Found";
}

nvmlReturn_t nvmlDeviceGetCount_v2(unsigned int* deviceCount) {
    return forward<decltype(nvmlDeviceGetCount_v2)>(GetCount, deviceCount);
}

nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index, nvmlDevice_t* device) {
    return forward<decltype(nvmlDeviceGetHandleByIndex_v2)>(GetHandleByIndex, index, device);
}

nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t device, char* name, unsigned int length) {
    return forward<decltype(nvmlDeviceGetName)>(GetName, device, name, length);
}

nvmlReturn_t nvmlDeviceGetPciInfo_v2(nvmlDevice_t device, nvmlPciInfo_t* pci) {
    return forward<decltype(nvmlDeviceGetPciInfo_v2)>(GetPciInfo, device, pci);
}

nvmlReturn_t nvmlDeviceGetMemoryInfo(nvmlDevice_t device, nvmlMemory_t* memory) {
    return forward<decltype(nvmlDeviceGetMemoryInfo)>(GetMemoryInfo, device, memory);
}

nvmlReturn_t nvmlDeviceGetProcessUtilization(nvmlDevice_t device,
                                             nvmlProcessUtilizationSample_t* utilization,
                                             unsigned int* processSamplesCount,
                                             unsigned long long lastSeenTimeStamp) {
    return forward<decltype(nvmlDeviceGetProcessUtilization)>(
        GetProcessUtilization, device, utilization, processSamplesCount, lastSeenTimeStamp);
}

nvmlReturn_t nvmlSystemGetProcessName(unsigned int pid, char* name, unsigned int length) {
    return forward<decltype(nvmlSystemGetProcessName)>(SystemGetProcessName, pid, name, length);
}

nvmlReturn_t nvmlDeviceGetUUID(nvmlDevice_t device, char* uuid, unsigned int length) {
    return forward<decltype(nvmlDeviceGetUUID)>(GetUuid, device, uuid, length);
}

nvmlReturn_t nvmlDeviceGetUtilizationRates(nvmlDevice_t device, nvmlUtilization_t* utilization) {
    return forward<decltype(nvmlDeviceGetUtilizationRates)>(GetUtilizationRates, device,
                                                            utilization);
}

nvmlReturn_t nvmlDeviceGetComputeRunningProcesses_v2(nvmlDevice_t device, unsigned int* infoCount,
                                                     nvmlProcessInfo_v2_t* infos) {
    return forward<decltype(nvmlDeviceGetComputeRunningProcesses_v2)>(GetComputeRunningProcesses,
                                                                      device, infoCount, infos);
}

nvmlReturn_t nvmlDeviceGetGraphicsRunningProcesses_v2(nvmlDevice_t device, unsigned int* infoCount,
                                                      nvmlProcessInfo_v2_t* infos) {
    return forward<decltype(nvmlDeviceGetGraphicsRunningProcesses_v2)>(GetGraphicsRunningProcesses,
                                                                       device, infoCount, infos);
}

} // extern "C"
