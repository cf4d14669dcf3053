// The NVML calls Korvane and korvane-metrics make, declared with the driver
// library's C ABI. Only what the programs use is declared; the layouts below
// are the ones the driver publishes for x86-64 (Linux and Win64 alike) and are
// checked at compile time.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

using nvmlReturn_t = std::uint32_t; // a C enum in the vendor's ABI: 32 bits
using nvmlDevice_t = struct nvmlDevice_st*;

struct nvmlPciInfo_t {
    char busIdLegacy[16]; // "DDDD:BB:DD.0", the text Korvane prints
    std::uint32_t domain;
    std::uint32_t bus;
    std::uint32_t device;
    std::uint32_t pciDeviceId;
    std::uint32_t pciSubSystemId;
    char busId[32];
};

struct nvmlMemory_t {
    std::uint64_t total;
    std::uint64_t free;
    std::uint64_t used;
};

struct nvmlProcessUtilizationSample_t {
    std::uint32_t pid;
    std::uint64_t timeStamp; // CPU time stamp, microseconds
    std::uint32_t smUtil;
    std::uint32_t memUtil;
    std::uint32_t encUtil;
    std::uint32_t decUtil;
};

// One entry of the running-process lists of the _v2 calls: 24 bytes on every
// driver since 470. usedGpuMemory is all ones where the driver cannot tell
// (Windows WDDM); the instance IDs are all ones without MIG.
struct nvmlProcessInfo_v2_t {
    std::uint32_t pid;
    std::uint64_t usedGpuMemory; // bytes
    std::uint32_t gpuInstanceId;
    std::uint32_t computeInstanceId;
};

// Device utilization over the last sample period, percentages.
struct nvmlUtilization_t {
    std::uint32_t gpu;
    std::uint32_t memory;
};

// One sample of nvmlDeviceGetSamples: 16 bytes, the value a union of the
// type the call names (nvmlValueType_t). The 64-bit members also carry the
// driver's "unsigned long", which is 64 bits on Linux and 32 on Windows.
using nvmlSamplingType_t = std::uint32_t; // a C enum
using nvmlValueType_t = std::uint32_t;    // a C enum

union nvmlValue_t {
    double dVal;
    std::uint32_t uiVal;
    std::uint64_t ullVal;
    std::int64_t sllVal;
    std::int32_t siVal;
};

struct nvmlSample_t {
    std::uint64_t timeStamp; // microseconds since the epoch
    nvmlValue_t sampleValue;
};

// Every NVML function the programs call, once: X(name, result, (parameters),
// (arguments), needed) for each. This list makes the declarations below, the
// loader's forwarders (nvml_slots.cpp), the stand-in's Windows exports
// (nvml.def, made by CMake) and the list the NVIDIA check reads. `needed`
// says which program cannot run without it: a program whose needed calls
// are not all exported reports the library as not found; any other call
// that is missing answers NVML_ERROR_FUNCTION_NOT_FOUND.
#define KORVANE_NVML_CALLS(X)                                                                      \
    X(nvmlInit_v2, nvmlReturn_t, (), (), both)                                                     \
    X(nvmlShutdown, nvmlReturn_t, (), (), both)                                                    \
    X(nvmlErrorString, const char*, (nvmlReturn_t result), (result), both)                         \
    X(nvmlDeviceGetCount_v2, nvmlReturn_t, (unsigned int* deviceCount), (deviceCount), both)       \
    X(nvmlDeviceGetHandleByIndex_v2, nvmlReturn_t, (unsigned int index, nvmlDevice_t* device),     \
      (index, device), both)                                                                       \
    X(nvmlDeviceGetName, nvmlReturn_t, (nvmlDevice_t device, char* name, unsigned int length),     \
      (device, name, length), both)                                                                \
    X(nvmlDeviceGetPciInfo_v2, nvmlReturn_t, (nvmlDevice_t device, nvmlPciInfo_t * pci),           \
      (device, pci), both)                                                                         \
    X(nvmlDeviceGetMemoryInfo, nvmlReturn_t, (nvmlDevice_t device, nvmlMemory_t * memory),         \
      (device, memory), both)                                                                      \
    X(nvmlDeviceGetProcessUtilization, nvmlReturn_t,                                               \
      (nvmlDevice_t device, nvmlProcessUtilizationSample_t * utilization,                          \
       unsigned int* processSamplesCount, unsigned long long lastSeenTimeStamp),                   \
      (device, utilization, processSamplesCount, lastSeenTimeStamp), both)                         \
    X(nvmlSystemGetProcessName, nvmlReturn_t, (unsigned int pid, char* name, unsigned int length), \
      (pid, name, length), both)                                                                   \
    X(nvmlDeviceGetUUID, nvmlReturn_t, (nvmlDevice_t device, char* uuid, unsigned int length),     \
      (device, uuid, length), metrics)                                                             \
    X(nvmlDeviceGetUtilizationRates, nvmlReturn_t,                                                 \
      (nvmlDevice_t device, nvmlUtilization_t * utilization), (device, utilization), metrics)      \
    X(nvmlDeviceGetComputeRunningProcesses_v2, nvmlReturn_t,                                       \
      (nvmlDevice_t device, unsigned int* infoCount, nvmlProcessInfo_v2_t* infos),                 \
      (device, infoCount, infos), metrics)                                                         \
    X(nvmlDeviceGetGraphicsRunningProcesses_v2, nvmlReturn_t,                                      \
      (nvmlDevice_t device, unsigned int* infoCount, nvmlProcessInfo_v2_t* infos),                 \
      (device, infoCount, infos), metrics)                                                         \
    X(nvmlDeviceGetSamples, nvmlReturn_t,                                                          \
      (nvmlDevice_t device, nvmlSamplingType_t type, unsigned long long lastSeenTimeStamp,         \
       nvmlValueType_t* sampleValType, unsigned int* sampleCount, nvmlSample_t* samples),          \
      (device, type, lastSeenTimeStamp, sampleValType, sampleCount, samples), optional)            \
    X(nvmlDeviceGetTotalEnergyConsumption, nvmlReturn_t,                                           \
      (nvmlDevice_t device, unsigned long long* energy), (device, energy), optional)

#define KORVANE_NVML_DECLARE(name, result, parameters, arguments, needed) result name parameters;
KORVANE_NVML_CALLS(KORVANE_NVML_DECLARE)
#undef KORVANE_NVML_DECLARE

} // extern "C"

using UtilizationSample = nvmlProcessUtilizationSample_t;

// The programs that call NVML, and which of them cannot run without a call
// (the last column of KORVANE_NVML_CALLS; optional: neither).
enum class NvmlProgram { report, metrics };
enum class NvmlNeed { both, report, metrics, optional };

constexpr bool nvmlNeeds(NvmlNeed need, NvmlProgram program) {
    return need == NvmlNeed::both || (need == NvmlNeed::report && program == NvmlProgram::report) ||
           (need == NvmlNeed::metrics && program == NvmlProgram::metrics);
}

// nvmlDeviceGetSamples' types of utilization samples (percentages) and
// types of values.
inline constexpr nvmlSamplingType_t NVML_GPU_UTILIZATION_SAMPLES = 1;
inline constexpr nvmlSamplingType_t NVML_MEMORY_UTILIZATION_SAMPLES = 2;
inline constexpr nvmlSamplingType_t NVML_ENC_UTILIZATION_SAMPLES = 3;
inline constexpr nvmlSamplingType_t NVML_DEC_UTILIZATION_SAMPLES = 4;
inline constexpr nvmlValueType_t NVML_VALUE_TYPE_DOUBLE = 0;
inline constexpr nvmlValueType_t NVML_VALUE_TYPE_UNSIGNED_INT = 1;
inline constexpr nvmlValueType_t NVML_VALUE_TYPE_UNSIGNED_LONG = 2;
inline constexpr nvmlValueType_t NVML_VALUE_TYPE_UNSIGNED_LONG_LONG = 3;
inline constexpr nvmlValueType_t NVML_VALUE_TYPE_SIGNED_LONG_LONG = 4;
inline constexpr nvmlValueType_t NVML_VALUE_TYPE_SIGNED_INT = 5;

inline constexpr nvmlReturn_t NVML_SUCCESS = 0;
inline constexpr nvmlReturn_t NVML_ERROR_NOT_SUPPORTED = 3;
inline constexpr nvmlReturn_t NVML_ERROR_NO_PERMISSION = 4;
inline constexpr nvmlReturn_t NVML_ERROR_NOT_FOUND = 6;
inline constexpr nvmlReturn_t NVML_ERROR_INSUFFICIENT_SIZE = 7;
inline constexpr nvmlReturn_t NVML_ERROR_LIBRARY_NOT_FOUND = 12;
inline constexpr nvmlReturn_t NVML_ERROR_FUNCTION_NOT_FOUND = 13;

// NVML's "value not available" for a 64-bit figure.
inline constexpr std::uint64_t NVML_VALUE_NOT_AVAILABLE = ~std::uint64_t{0};

// Buffer sizes handed to NVML. 96 bytes always fit a device name and a UUID.
inline constexpr unsigned int kDeviceNameLength = 96;
inline constexpr unsigned int kUuidLength = 96;
inline constexpr unsigned int kProcessNameLength = 1024;

static_assert(sizeof(nvmlReturn_t) == 4);
static_assert(sizeof(nvmlDevice_t) == sizeof(void*));
static_assert(sizeof(unsigned int) == 4 && sizeof(unsigned long long) == 8);

static_assert(sizeof(nvmlPciInfo_t) == 68);
static_assert(offsetof(nvmlPciInfo_t, busIdLegacy) == 0);
static_assert(offsetof(nvmlPciInfo_t, domain) == 16);
static_assert(offsetof(nvmlPciInfo_t, pciSubSystemId) == 32);
static_assert(offsetof(nvmlPciInfo_t, busId) == 36);

static_assert(sizeof(nvmlMemory_t) == 24);
static_assert(offsetof(nvmlMemory_t, total) == 0);
static_assert(offsetof(nvmlMemory_t, free) == 8);
static_assert(offsetof(nvmlMemory_t, used) == 16);

static_assert(sizeof(UtilizationSample) == 32);
static_assert(offsetof(UtilizationSample, pid) == 0);
static_assert(offsetof(UtilizationSample, timeStamp) == 8);
static_assert(offsetof(UtilizationSample, smUtil) == 16);
static_assert(offsetof(UtilizationSample, memUtil) == 20);
static_assert(offsetof(UtilizationSample, encUtil) == 24);
static_assert(offsetof(UtilizationSample, decUtil) == 28);

static_assert(sizeof(nvmlProcessInfo_v2_t) == 24);
static_assert(offsetof(nvmlProcessInfo_v2_t, pid) == 0);
static_assert(offsetof(nvmlProcessInfo_v2_t, usedGpuMemory) == 8);
static_assert(offsetof(nvmlProcessInfo_v2_t, gpuInstanceId) == 16);
static_assert(offsetof(nvmlProcessInfo_v2_t, computeInstanceId) == 20);

static_assert(sizeof(nvmlUtilization_t) == 8);
static_assert(offsetof(nvmlUtilization_t, gpu) == 0);
static_assert(offsetof(nvmlUtilization_t, memory) == 4);

static_assert(sizeof(nvmlValue_t) == 8);
static_assert(sizeof(nvmlSample_t) == 16);
static_assert(offsetof(nvmlSample_t, timeStamp) == 0);
static_assert(offsetof(nvmlSample_t, sampleValue) == 8);
