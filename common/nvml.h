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

nvmlReturn_t nvmlInit_v2();
nvmlReturn_t nvmlShutdown();
const char* nvmlErrorString(nvmlReturn_t result);
nvmlReturn_t nvmlDeviceGetCount_v2(unsigned int* deviceCount);
nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index, nvmlDevice_t* device);
nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t device, char* name, unsigned int length);
nvmlReturn_t nvmlDeviceGetPciInfo_v2(nvmlDevice_t device, nvmlPciInfo_t* pci);
nvmlReturn_t nvmlDeviceGetMemoryInfo(nvmlDevice_t device, nvmlMemory_t* memory);
nvmlReturn_t nvmlDeviceGetProcessUtilization(nvmlDevice_t device,
                                             nvmlProcessUtilizationSample_t* utilization,
                                             unsigned int* processSamplesCount,
                                             unsigned long long lastSeenTimeStamp);
nvmlReturn_t nvmlSystemGetProcessName(unsigned int pid, char* name, unsigned int length);
nvmlReturn_t nvmlDeviceGetUUID(nvmlDevice_t device, char* uuid, unsigned int length);
nvmlReturn_t nvmlDeviceGetUtilizationRates(nvmlDevice_t device, nvmlUtilization_t* utilization);
nvmlReturn_t nvmlDeviceGetComputeRunningProcesses_v2(nvmlDevice_t device, unsigned int* infoCount,
                                                     nvmlProcessInfo_v2_t* infos);
nvmlReturn_t nvmlDeviceGetGraphicsRunningProcesses_v2(nvmlDevice_t device,
                                                      unsigned int* infoCount,
                                                      nvmlProcessInfo_v2_t* infos);

} // extern "C"

using UtilizationSample = nvmlProcessUtilizationSample_t;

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
