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

// Identifies the PCI slot of a GPU, as filled in by nvmlDeviceGetPciInfo_v2. It holds the address
// twice, as separate numbers and as text in two widths. The member order is part of the ABI: the
// driver writes through the caller's pointer by fixed offsets, so moving or resizing a member
// would put its output in the wrong place.
struct nvmlPciInfo_t {
    // The text takes 12 characters and a terminator, so 13 of the 16 bytes; a domain wider than
    // four hex digits has no room here and needs busId.
    char busIdLegacy[16]; // "DDDD:BB:DD.0", the text Korvane prints
    std::uint32_t domain;
    std::uint32_t bus;
    std::uint32_t device;
    // Two 16-bit IDs packed into one word: the device ID in the upper half and the vendor ID in
    // the lower, which is 0x10DE for NVIDIA. Mask or shift before comparing it with a plain device
    // ID.
    std::uint32_t pciDeviceId;
    std::uint32_t pciSubSystemId;
    // The same address with an eight-digit domain, such as 00000000:3B:00.0. That is 16 characters
    // plus the terminator, one more than busIdLegacy can hold.
    char busId[32];
};

// Memory of a whole device in bytes. There is no version member, so the caller need not set
// anything before nvmlDeviceGetMemoryInfo. It has no separate figure for memory the driver keeps
// for itself; nvmlMemory_v2_t has one.
struct nvmlMemory_t {
    std::uint64_t total;
    std::uint64_t free;
    std::uint64_t used;
};

// One process's share of the GPU engines in one sample. nvmlDeviceGetProcessUtilization fills an
// array of these, so the total size matters as well as the offsets: a wrong stride would garble
// each entry after the first.
struct nvmlProcessUtilizationSample_t {
    std::uint32_t pid;
    // Starts at offset 8, because a 64-bit member is aligned to 8 bytes and pid leaves four bytes
    // of padding before it. The largest value seen can be passed back as lastSeenTimeStamp, so
    // that the next call returns newer samples only.
    std::uint64_t timeStamp; // CPU time stamp, microseconds
    // This and the three members after it are percentages: shader cores, memory, encoder and
    // decoder.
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
    // Compare with NVML_VALUE_NOT_AVAILABLE before adding it up. All ones is 2^64 - 1, so a sum
    // that included it would wrap round: 1000 plus that value gives 999.
    std::uint64_t usedGpuMemory; // bytes
    // A pair with computeInstanceId: together they tell which MIG instance the process runs in.
    // NVML_INSTANCE_ID_NONE is the all-ones value to test for, since 0 is a valid instance ID.
    std::uint32_t gpuInstanceId;
    std::uint32_t computeInstanceId;
};

// Device utilization over the last sample period, percentages.
struct nvmlUtilization_t {
    // The share of the sample period in which at least one kernel was running, so 100 does not
    // mean that all of the cores were busy.
    std::uint32_t gpu;
    // The share of the period in which device memory was being read or written. It says nothing
    // about how much memory is allocated; nvmlMemory_t has that.
    std::uint32_t memory;
};

// One sample of nvmlDeviceGetSamples: 16 bytes, the value a union of the
// type the call names (nvmlValueType_t). The 64-bit members also carry the
// driver's "unsigned long", which is 64 bits on Linux and 32 on Windows.
using nvmlSamplingType_t = std::uint32_t; // a C enum
using nvmlValueType_t = std::uint32_t;    // a C enum

// Eight bytes whose meaning comes from a separate nvmlValueType_t, since the union itself does not
// record which member was written. Pick the member by that type first. A 32-bit value fills just
// the first four bytes, so reading it through ullVal would also take in whatever the other four
// held.
union nvmlValue_t {
    double dVal;
    std::uint32_t uiVal;
    // Serves both NVML_VALUE_TYPE_UNSIGNED_LONG and NVML_VALUE_TYPE_UNSIGNED_LONG_LONG. On Windows
    // the first of these is a 32-bit value, so there only the low half of this member belongs to
    // it.
    std::uint64_t ullVal;
    std::int64_t sllVal;
    std::int32_t siVal;
};

// An element of the array nvmlDeviceGetSamples fills. The value type is returned once for the
// whole array, through sampleValType, and so applies to each element alike.
struct nvmlSample_t {
    // Ascending time stamps let a caller remember the newest one and pass it as lastSeenTimeStamp
    // on the next call, which leaves out samples already seen.
    std::uint64_t timeStamp; // microseconds since the epoch
    nvmlValue_t sampleValue;
};

// --- Device health, events, MIG and GPM. ---

using nvmlEventSet_t = struct nvmlEventSet_st*;    // one pointer, passed by value
using nvmlGpmSample_t = struct nvmlGpmSample_st*;  // one pointer, passed by value
using nvmlEnableState_t = std::uint32_t;           // a C enum: 0 disabled, 1 enabled
using nvmlTemperatureSensors_t = std::uint32_t;    // a C enum
using nvmlTemperatureThresholds_t = std::uint32_t; // a C enum
using nvmlClockType_t = std::uint32_t;             // a C enum
using nvmlPstates_t = std::uint32_t;               // a C enum: 0-15, 32 unknown
using nvmlPerfPolicyType_t = std::uint32_t;        // a C enum
using nvmlMemoryErrorType_t = std::uint32_t;       // a C enum
using nvmlEccCounterType_t = std::uint32_t;        // a C enum
using nvmlPageRetirementCause_t = std::uint32_t;   // a C enum
using nvmlPcieUtilCounter_t = std::uint32_t;       // a C enum
using nvmlNvLinkErrorCounter_t = std::uint32_t;    // a C enum
using nvmlComputeMode_t = std::uint32_t;           // a C enum

// One entry of nvmlDeviceGetFieldValues: the caller sets fieldId and
// scopeId (a link, or 0); the driver fills the rest. Each entry has its own
// status; value holds the member valueType names, and only when nvmlReturn is 0.
struct nvmlFieldValue_t {
    // One of the NVML_FI_DEV_ constants below. It has to be set in each entry before the call, as
    // the driver reads it to decide what to put in the rest.
    std::uint32_t fieldId;
    // Set it to 0 for a field that has no scope. Leaving it uninitialized would ask for an
    // arbitrary link on the NVLink fields.
    std::uint32_t scopeId;
    // Each entry has its own time, so a rate between two readings of a counter should divide by
    // the difference of these, not by the interval between the calls.
    std::int64_t timestamp;   // CPU time stamp, microseconds since the epoch
    std::int64_t latencyUsec; // how long the driver took to update the value
    nvmlValueType_t valueType;
    // Check this as well as the result of nvmlDeviceGetFieldValues: the call can succeed as a
    // whole while a single field is unsupported, and then value must not be read.
    nvmlReturn_t nvmlReturn;
    nvmlValue_t value;
};

// nvmlDeviceGetViolationStatus: a running total of the time clocks were held
// back for one reason.
struct nvmlViolationTime_t {
    // The units of the two members differ by a factor of 1000, which matters when they are
    // divided. If between two readings this grows by 1,000,000 (one second) and violationTime by
    // 250,000,000 (a quarter of a second), the clocks were held back for 250,000,000 / (1,000,000
    // * 1000) = 25% of the time.
    std::uint64_t referenceTime; // CPU time stamp, microseconds
    std::uint64_t violationTime; // nanoseconds
};

// One event of nvmlEventSetWait_v2. eventData is the XID for XID events;
// the instance IDs are all ones unless the event belongs to a MIG instance.
struct nvmlEventData_t {
    // Tells which GPU raised the event. One event set can have several devices registered to it,
    // so the caller cannot assume which one this is.
    nvmlDevice_t device;
    // Holds a bit of the nvmlEventType constants, the same values used in the registration mask.
    // Look at it before eventData, whose meaning depends on it.
    std::uint64_t eventType;
    std::uint64_t eventData;
    // Both IDs equal NVML_INSTANCE_ID_NONE for an event of the whole GPU, so test for that before
    // using them to look up a MIG device.
    std::uint32_t gpuInstanceId;
    std::uint32_t computeInstanceId;
};

// nvmlDeviceGetMemoryInfo_v2: version must be NVML_MEMORY_INFO_V2.
struct nvmlMemory_v2_t {
    // An input, unlike the other members: set it before the call, because the driver uses it to
    // learn which layout the caller has. A value it does not know is refused with
    // NVML_ERROR_ARGUMENT_VERSION_MISMATCH. Four bytes of padding follow, which puts total at
    // offset 8.
    std::uint32_t version;
    std::uint64_t total; // bytes
    // Memory held back by the driver and firmware, in bytes. It is counted apart from used here,
    // so used from this record and from nvmlMemory_t need not agree on the same GPU.
    std::uint64_t reserved;
    std::uint64_t free;
    std::uint64_t used;
};

// What a MIG device handle has of its parent GPU.
struct nvmlDeviceAttributes_t {
    // Filled by nvmlDeviceGetAttributes_v2, which takes the handle of a MIG device and not that of
    // its parent GPU.
    std::uint32_t multiprocessorCount;
    // The members whose names begin with shared count engines of the GPU instance. Compute
    // instances within the same GPU instance use them jointly, so adding them up over sibling
    // compute instances would count an engine more than once.
    std::uint32_t sharedCopyEngineCount;
    std::uint32_t sharedDecoderCount;
    std::uint32_t sharedEncoderCount;
    std::uint32_t sharedJpegCount;
    std::uint32_t sharedOfaCount;
    // Slices of the enclosing GPU instance; computeInstanceSliceCount is the part of them that
    // belongs to this compute instance. The two differ when a GPU instance is split further.
    std::uint32_t gpuInstanceSliceCount;
    std::uint32_t computeInstanceSliceCount;
    // Counted in units of 1024 * 1024 bytes, while the memory records above use bytes. Multiply by
    // 1,048,576 before comparing: 4864 here is 5,100,273,664 bytes.
    std::uint64_t memorySizeMB; // MiB
};

// Describes a kind of GPU instance that the device can be divided into, not an instance that
// exists. nvmlDeviceGetGpuInstanceProfileInfo fills it for a profile index. It has no version
// member, so nothing needs to be set beforehand.
struct nvmlGpuInstanceProfileInfo_t {
    // The profile's own ID, which is a different number from the NVML_GPU_INSTANCE_PROFILE_ index
    // used to ask for it. Do not use one in place of the other.
    std::uint32_t id;
    std::uint32_t isP2pSupported;
    std::uint32_t sliceCount;
    // The most instances of this profile that the GPU can hold, not how many exist at the moment.
    std::uint32_t instanceCount;
    std::uint32_t multiprocessorCount;
    std::uint32_t copyEngineCount;
    std::uint32_t decoderCount;
    std::uint32_t encoderCount;
    std::uint32_t jpegCount;
    std::uint32_t ofaCount;
    std::uint64_t memorySizeMB; // MiB
};

// The same with the profile's name; version must be
// NVML_GPU_INSTANCE_PROFILE_INFO_V2.
struct nvmlGpuInstanceProfileInfo_v2_t {
    // To be set before nvmlDeviceGetGpuInstanceProfileInfoV. It shifts each 32-bit member by four
    // bytes against nvmlGpuInstanceProfileInfo_t, so the two records cannot be cast to one
    // another.
    std::uint32_t version;
    std::uint32_t id;
    std::uint32_t isP2pSupported;
    std::uint32_t sliceCount;
    std::uint32_t instanceCount;
    std::uint32_t multiprocessorCount;
    std::uint32_t copyEngineCount;
    std::uint32_t decoderCount;
    std::uint32_t encoderCount;
    std::uint32_t jpegCount;
    std::uint32_t ofaCount;
    // The eleven 32-bit members before it take 44 bytes, so four bytes of padding come first and
    // it starts at 48. In the older record, ten such members take 40 bytes and no padding is
    // needed.
    std::uint64_t memorySizeMB; // MiB
    // The array is part of the record, so the text is copied to the caller and does not depend on
    // the library's lifetime, unlike the pointers in nvmlGpmMetric_t.
    char name[96];
};

// nvmlGpmQueryDeviceSupport: version must be NVML_GPM_SUPPORT_VERSION.
struct nvmlGpmSupport_t {
    // An input that must be set before the call; isSupportedDevice means something only once the
    // call has returned NVML_SUCCESS.
    std::uint32_t version;
    // Non-zero if the GPU has GPM. A successful result of the call is not the answer by itself, so
    // both have to be checked before samples are taken.
    std::uint32_t isSupportedDevice;
};

// One metric of nvmlGpmMetricsGet: metricId in, the rest out. The texts
// belong to the library and may be null.
struct nvmlGpmMetric_t {
    // One of the NVML_GPM_METRIC_ constants. The results stay in the entry that asked for them, so
    // the position in the array is the caller's choice and need not match the ID.
    std::uint32_t metricId;
    // The status of this one metric. It can be an error although nvmlGpmMetricsGet itself
    // succeeded, and then value is not to be used.
    nvmlReturn_t nvmlReturn;
    double value;
    struct {
        // These pointers are not the caller's to free or write to. Check for null before making a
        // string from one, and copy the text if it has to outlive the library's use.
        char* shortName;
        char* longName;
        char* unit;
    } metricInfo;
};

// nvmlGpmMetricsGet's request: the metrics averaged between sample1 (older)
// and sample2 (newer). The library reads numMetrics entries only, so the
// array has the size of the 535 driver's list and numMetrics may be less.
inline constexpr unsigned int NVML_GPM_METRIC_MAX = 98;
// The order of calls is: nvmlGpmSampleAlloc for two samples, nvmlGpmSampleGet (or
// nvmlGpmMigSampleGet) for one and some time later for the other, then this request, and
// nvmlGpmSampleFree for both at the end. The record takes 24 + 40 * 98 = 3944 bytes.
struct nvmlGpmMetricsGet_t {
    std::uint32_t version;
    // Input: how many leading entries of metrics are in use, at most NVML_GPM_METRIC_MAX. To ask
    // for three metrics, fill entries 0 to 2 and set 3.
    std::uint32_t numMetrics;
    // The request borrows both samples; filling or passing it does not hand over ownership, so the
    // caller still has to free them. For a steady series, the newer sample of one request can be
    // the older one of the next.
    nvmlGpmSample_t sample1;
    nvmlGpmSample_t sample2;
    // Stored inside the record and not through a pointer, because the library finds the entries
    // directly after sample2. That is why the array comes last.
    nvmlGpmMetric_t metrics[NVML_GPM_METRIC_MAX];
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
      (nvmlDevice_t device, unsigned long long* energy), (device, energy), optional)               \
    X(nvmlDeviceGetTemperature, nvmlReturn_t,                                                      \
      (nvmlDevice_t device, nvmlTemperatureSensors_t sensorType, unsigned int* temp),              \
      (device, sensorType, temp), optional)                                                        \
    X(nvmlDeviceGetTemperatureThreshold, nvmlReturn_t,                                             \
      (nvmlDevice_t device, nvmlTemperatureThresholds_t thresholdType, unsigned int* temp),        \
      (device, thresholdType, temp), optional)                                                     \
    X(nvmlDeviceGetFieldValues, nvmlReturn_t,                                                      \
      (nvmlDevice_t device, int valuesCount, nvmlFieldValue_t* values),                            \
      (device, valuesCount, values), optional)                                                     \
    X(nvmlDeviceGetPowerUsage, nvmlReturn_t, (nvmlDevice_t device, unsigned int* power),           \
      (device, power), optional)                                                                   \
    X(nvmlDeviceGetEnforcedPowerLimit, nvmlReturn_t, (nvmlDevice_t device, unsigned int* limit),   \
      (device, limit), optional)                                                                   \
    X(nvmlDeviceGetPowerManagementLimitConstraints, nvmlReturn_t,                                  \
      (nvmlDevice_t device, unsigned int* minLimit, unsigned int* maxLimit),                       \
      (device, minLimit, maxLimit), optional)                                                      \
    X(nvmlDeviceGetClockInfo, nvmlReturn_t,                                                        \
      (nvmlDevice_t device, nvmlClockType_t type, unsigned int* clock), (device, type, clock),     \
      optional)                                                                                    \
    X(nvmlDeviceGetMaxClockInfo, nvmlReturn_t,                                                     \
      (nvmlDevice_t device, nvmlClockType_t type, unsigned int* clock), (device, type, clock),     \
      optional)                                                                                    \
    X(nvmlDeviceGetNumFans, nvmlReturn_t, (nvmlDevice_t device, unsigned int* numFans),            \
      (device, numFans), optional)                                                                 \
    X(nvmlDeviceGetFanSpeed, nvmlReturn_t, (nvmlDevice_t device, unsigned int* speed),             \
      (device, speed), optional)                                                                   \
    X(nvmlDeviceGetFanSpeed_v2, nvmlReturn_t,                                                      \
      (nvmlDevice_t device, unsigned int fan, unsigned int* speed), (device, fan, speed),          \
      optional)                                                                                    \
    X(nvmlDeviceGetPerformanceState, nvmlReturn_t, (nvmlDevice_t device, nvmlPstates_t * pState),  \
      (device, pState), optional)                                                                  \
    X(nvmlDeviceGetCurrentClocksEventReasons, nvmlReturn_t,                                        \
      (nvmlDevice_t device, unsigned long long* clocksEventReasons), (device, clocksEventReasons), \
      optional)                                                                                    \
    X(nvmlDeviceGetSupportedClocksEventReasons, nvmlReturn_t,                                      \
      (nvmlDevice_t device, unsigned long long* supportedClocksEventReasons),                      \
      (device, supportedClocksEventReasons), optional)                                             \
    X(nvmlDeviceGetCurrentClocksThrottleReasons, nvmlReturn_t,                                     \
      (nvmlDevice_t device, unsigned long long* clocksThrottleReasons),                            \
      (device, clocksThrottleReasons), optional)                                                   \
    X(nvmlDeviceGetSupportedClocksThrottleReasons, nvmlReturn_t,                                   \
      (nvmlDevice_t device, unsigned long long* supportedClocksThrottleReasons),                   \
      (device, supportedClocksThrottleReasons), optional)                                          \
    X(nvmlDeviceGetViolationStatus, nvmlReturn_t,                                                  \
      (nvmlDevice_t device, nvmlPerfPolicyType_t perfPolicyType, nvmlViolationTime_t * violTime),  \
      (device, perfPolicyType, violTime), optional)                                                \
    X(nvmlDeviceGetEccMode, nvmlReturn_t,                                                          \
      (nvmlDevice_t device, nvmlEnableState_t * current, nvmlEnableState_t * pending),             \
      (device, current, pending), optional)                                                        \
    X(nvmlDeviceGetTotalEccErrors, nvmlReturn_t,                                                   \
      (nvmlDevice_t device, nvmlMemoryErrorType_t errorType, nvmlEccCounterType_t counterType,     \
       unsigned long long* eccCounts),                                                             \
      (device, errorType, counterType, eccCounts), optional)                                       \
    X(nvmlDeviceGetRetiredPages_v2, nvmlReturn_t,                                                  \
      (nvmlDevice_t device, nvmlPageRetirementCause_t cause, unsigned int* pageCount,              \
       unsigned long long* addresses, unsigned long long* timestamps),                             \
      (device, cause, pageCount, addresses, timestamps), optional)                                 \
    X(nvmlDeviceGetRetiredPagesPendingStatus, nvmlReturn_t,                                        \
      (nvmlDevice_t device, nvmlEnableState_t * isPending), (device, isPending), optional)         \
    X(nvmlDeviceGetRemappedRows, nvmlReturn_t,                                                     \
      (nvmlDevice_t device, unsigned int* corrRows, unsigned int* uncRows,                         \
       unsigned int* isPending, unsigned int* failureOccurred),                                    \
      (device, corrRows, uncRows, isPending, failureOccurred), optional)                           \
    X(nvmlDeviceGetCurrPcieLinkGeneration, nvmlReturn_t,                                           \
      (nvmlDevice_t device, unsigned int* currLinkGen), (device, currLinkGen), optional)           \
    X(nvmlDeviceGetCurrPcieLinkWidth, nvmlReturn_t,                                                \
      (nvmlDevice_t device, unsigned int* currLinkWidth), (device, currLinkWidth), optional)       \
    X(nvmlDeviceGetMaxPcieLinkGeneration, nvmlReturn_t,                                            \
      (nvmlDevice_t device, unsigned int* maxLinkGen), (device, maxLinkGen), optional)             \
    X(nvmlDeviceGetMaxPcieLinkWidth, nvmlReturn_t,                                                 \
      (nvmlDevice_t device, unsigned int* maxLinkWidth), (device, maxLinkWidth), optional)         \
    X(nvmlDeviceGetPcieReplayCounter, nvmlReturn_t, (nvmlDevice_t device, unsigned int* value),    \
      (device, value), optional)                                                                   \
    X(nvmlDeviceGetPcieThroughput, nvmlReturn_t,                                                   \
      (nvmlDevice_t device, nvmlPcieUtilCounter_t counter, unsigned int* value),                   \
      (device, counter, value), optional)                                                          \
    X(nvmlDeviceGetNvLinkState, nvmlReturn_t,                                                      \
      (nvmlDevice_t device, unsigned int link, nvmlEnableState_t* isActive),                       \
      (device, link, isActive), optional)                                                          \
    X(nvmlDeviceGetNvLinkErrorCounter, nvmlReturn_t,                                               \
      (nvmlDevice_t device, unsigned int link, nvmlNvLinkErrorCounter_t counter,                   \
       unsigned long long* counterValue),                                                          \
      (device, link, counter, counterValue), optional)                                             \
    X(nvmlDeviceGetVbiosVersion, nvmlReturn_t,                                                     \
      (nvmlDevice_t device, char* version, unsigned int length), (device, version, length),        \
      optional)                                                                                    \
    X(nvmlDeviceGetSerial, nvmlReturn_t, (nvmlDevice_t device, char* serial, unsigned int length), \
      (device, serial, length), optional)                                                          \
    X(nvmlDeviceGetBoardPartNumber, nvmlReturn_t,                                                  \
      (nvmlDevice_t device, char* partNumber, unsigned int length), (device, partNumber, length),  \
      optional)                                                                                    \
    X(nvmlDeviceGetPersistenceMode, nvmlReturn_t, (nvmlDevice_t device, nvmlEnableState_t * mode), \
      (device, mode), optional)                                                                    \
    X(nvmlDeviceGetComputeMode, nvmlReturn_t, (nvmlDevice_t device, nvmlComputeMode_t * mode),     \
      (device, mode), optional)                                                                    \
    X(nvmlSystemGetDriverVersion, nvmlReturn_t, (char* version, unsigned int length),              \
      (version, length), optional)                                                                 \
    X(nvmlSystemGetNVMLVersion, nvmlReturn_t, (char* version, unsigned int length),                \
      (version, length), optional)                                                                 \
    X(nvmlSystemGetCudaDriverVersion_v2, nvmlReturn_t, (int* cudaDriverVersion),                   \
      (cudaDriverVersion), optional)                                                               \
    X(nvmlEventSetCreate, nvmlReturn_t, (nvmlEventSet_t * set), (set), optional)                   \
    X(nvmlEventSetFree, nvmlReturn_t, (nvmlEventSet_t set), (set), optional)                       \
    X(nvmlDeviceGetSupportedEventTypes, nvmlReturn_t,                                              \
      (nvmlDevice_t device, unsigned long long* eventTypes), (device, eventTypes), optional)       \
    X(nvmlDeviceRegisterEvents, nvmlReturn_t,                                                      \
      (nvmlDevice_t device, unsigned long long eventTypes, nvmlEventSet_t set),                    \
      (device, eventTypes, set), optional)                                                         \
    X(nvmlEventSetWait_v2, nvmlReturn_t,                                                           \
      (nvmlEventSet_t set, nvmlEventData_t * data, unsigned int timeoutms),                        \
      (set, data, timeoutms), optional)                                                            \
    X(nvmlDeviceGetMigMode, nvmlReturn_t,                                                          \
      (nvmlDevice_t device, unsigned int* currentMode, unsigned int* pendingMode),                 \
      (device, currentMode, pendingMode), optional)                                                \
    X(nvmlDeviceGetMaxMigDeviceCount, nvmlReturn_t, (nvmlDevice_t device, unsigned int* count),    \
      (device, count), optional)                                                                   \
    X(nvmlDeviceGetMigDeviceHandleByIndex, nvmlReturn_t,                                           \
      (nvmlDevice_t device, unsigned int index, nvmlDevice_t* migDevice),                          \
      (device, index, migDevice), optional)                                                        \
    X(nvmlDeviceIsMigDeviceHandle, nvmlReturn_t, (nvmlDevice_t device, unsigned int* isMigDevice), \
      (device, isMigDevice), optional)                                                             \
    X(nvmlDeviceGetDeviceHandleFromMigDeviceHandle, nvmlReturn_t,                                  \
      (nvmlDevice_t migDevice, nvmlDevice_t * device), (migDevice, device), optional)              \
    X(nvmlDeviceGetGpuInstanceId, nvmlReturn_t, (nvmlDevice_t device, unsigned int* id),           \
      (device, id), optional)                                                                      \
    X(nvmlDeviceGetComputeInstanceId, nvmlReturn_t, (nvmlDevice_t device, unsigned int* id),       \
      (device, id), optional)                                                                      \
    X(nvmlDeviceGetAttributes_v2, nvmlReturn_t,                                                    \
      (nvmlDevice_t device, nvmlDeviceAttributes_t * attributes), (device, attributes), optional)  \
    X(nvmlDeviceGetGpuInstanceProfileInfo, nvmlReturn_t,                                           \
      (nvmlDevice_t device, unsigned int profile, nvmlGpuInstanceProfileInfo_t* info),             \
      (device, profile, info), optional)                                                           \
    X(nvmlDeviceGetGpuInstanceProfileInfoV, nvmlReturn_t,                                          \
      (nvmlDevice_t device, unsigned int profile, nvmlGpuInstanceProfileInfo_v2_t* info),          \
      (device, profile, info), optional)                                                           \
    X(nvmlDeviceGetMemoryInfo_v2, nvmlReturn_t, (nvmlDevice_t device, nvmlMemory_v2_t * memory),   \
      (device, memory), optional)                                                                  \
    X(nvmlGpmQueryDeviceSupport, nvmlReturn_t,                                                     \
      (nvmlDevice_t device, nvmlGpmSupport_t * gpmSupport), (device, gpmSupport), optional)        \
    X(nvmlGpmSampleAlloc, nvmlReturn_t, (nvmlGpmSample_t * gpmSample), (gpmSample), optional)      \
    X(nvmlGpmSampleFree, nvmlReturn_t, (nvmlGpmSample_t gpmSample), (gpmSample), optional)         \
    X(nvmlGpmSampleGet, nvmlReturn_t, (nvmlDevice_t device, nvmlGpmSample_t gpmSample),            \
      (device, gpmSample), optional)                                                               \
    X(nvmlGpmMigSampleGet, nvmlReturn_t,                                                           \
      (nvmlDevice_t device, unsigned int gpuInstanceId, nvmlGpmSample_t gpmSample),                \
      (device, gpuInstanceId, gpmSample), optional)                                                \
    X(nvmlGpmMetricsGet, nvmlReturn_t, (nvmlGpmMetricsGet_t * metricsGet), (metricsGet), optional)

// Turns one list entry into a prototype and ignores arguments and needed. The parameter list comes
// with its own parentheses, which keep its commas from splitting the macro argument: the entry for
// nvmlDeviceGetCount_v2 becomes nvmlReturn_t nvmlDeviceGetCount_v2 (unsigned int* deviceCount);
#define KORVANE_NVML_DECLARE(name, result, parameters, arguments, needed) result name parameters;
// The expansion has to stay inside the extern "C" block: the prototypes then get the unmangled
// names the driver library exports. As such names carry no parameter types, the linker cannot
// notice a wrong signature in the list. A new call is added to the list, not here.
KORVANE_NVML_CALLS(KORVANE_NVML_DECLARE)
#undef KORVANE_NVML_DECLARE

} // extern "C"

using UtilizationSample = nvmlProcessUtilizationSample_t;

// The programs that call NVML, and which of them cannot run without a call
// (the last column of KORVANE_NVML_CALLS; optional: neither).
enum class NvmlProgram { report, metrics };
// The enumerators are spelled like the words in the list's last column, so a macro can paste that
// word after NvmlNeed:: to get the value. Renaming one means changing the list too.
enum class NvmlNeed { both, report, metrics, optional };

// Decides whether a missing call stops a program. both is true for either program and optional for
// neither, as it matches none of the three tests. For nvmlDeviceGetUUID, marked metrics, the
// result is true for NvmlProgram::metrics and false for NvmlProgram::report. Being constexpr, it
// can also be used at compile time.
constexpr bool nvmlNeeds(NvmlNeed need, NvmlProgram program) {
    return need == NvmlNeed::both || (need == NvmlNeed::report && program == NvmlProgram::report) ||
           (need == NvmlNeed::metrics && program == NvmlProgram::metrics);
}

// nvmlDeviceGetSamples' types of utilization samples (percentages) and
// types of values.
inline constexpr nvmlSamplingType_t NVML_GPU_UTILIZATION_SAMPLES = 1;
// The sample types are plain numbers and not bits, so they cannot be combined: each kind of
// utilization takes its own nvmlDeviceGetSamples call.
inline constexpr nvmlSamplingType_t NVML_MEMORY_UTILIZATION_SAMPLES = 2;
inline constexpr nvmlSamplingType_t NVML_ENC_UTILIZATION_SAMPLES = 3;
inline constexpr nvmlSamplingType_t NVML_DEC_UTILIZATION_SAMPLES = 4;
inline constexpr nvmlValueType_t NVML_VALUE_TYPE_DOUBLE = 0;
// Read uiVal for this type. The type constants and the members of nvmlValue_t have to be kept
// paired wherever a value is decoded.
inline constexpr nvmlValueType_t NVML_VALUE_TYPE_UNSIGNED_INT = 1;
// Read ullVal, with the difference in width between Linux and Windows in mind that is described at
// the union.
inline constexpr nvmlValueType_t NVML_VALUE_TYPE_UNSIGNED_LONG = 2;
inline constexpr nvmlValueType_t NVML_VALUE_TYPE_UNSIGNED_LONG_LONG = 3;
inline constexpr nvmlValueType_t NVML_VALUE_TYPE_SIGNED_LONG_LONG = 4;
// Read siVal, which keeps the sign. Taken through uiVal, a value of -1 would come out as
// 4294967295.
inline constexpr nvmlValueType_t NVML_VALUE_TYPE_SIGNED_INT = 5;

// The one result after which output parameters can be relied on. The numbers are fixed by the
// driver library, so they must not be renumbered.
inline constexpr nvmlReturn_t NVML_SUCCESS = 0;
// An ordinary answer for a figure this GPU does not offer, such as the fan speed of a passively
// cooled board. It concerns one call and does not mean that the device has failed.
inline constexpr nvmlReturn_t NVML_ERROR_NOT_SUPPORTED = 3;
inline constexpr nvmlReturn_t NVML_ERROR_NO_PERMISSION = 4;
// Also the answer of nvmlDeviceGetProcessUtilization when there are no samples newer than the
// given time stamp, so there it can stand for an idle GPU.
inline constexpr nvmlReturn_t NVML_ERROR_NOT_FOUND = 6;
// The caller's array is too small. The calls that take a count write the needed number back to it,
// so the usual pattern is to ask, allocate and ask again. The process list can grow in between, so
// the second call may give this result too.
inline constexpr nvmlReturn_t NVML_ERROR_INSUFFICIENT_SIZE = 7;
inline constexpr nvmlReturn_t NVML_ERROR_LIBRARY_NOT_FOUND = 12;
// Given for a call that the loaded driver library does not export, which is how an optional call
// fails on an older driver. The caller can treat it much like NVML_ERROR_NOT_SUPPORTED, except
// that it holds for all devices.
inline constexpr nvmlReturn_t NVML_ERROR_FUNCTION_NOT_FOUND = 13;

// NVML's "value not available" for a 64-bit figure.
inline constexpr std::uint64_t NVML_VALUE_NOT_AVAILABLE = ~std::uint64_t{0};

// Buffer sizes handed to NVML. 96 bytes always fit a device name and a UUID.
inline constexpr unsigned int kDeviceNameLength = 96;
// Room to spare: a GPU's UUID is the prefix GPU- and 36 characters, so 41 bytes with the
// terminator. MIG devices can have longer ones.
inline constexpr unsigned int kUuidLength = 96;
// A process name can be a whole path, hence the larger buffer. NVML cuts a longer name to the
// length passed in.
inline constexpr unsigned int kProcessNameLength = 1024;

// Guards the result type of nearly all the calls. The constants above are compared with it
// directly, so its width has to match the driver's enum.
static_assert(sizeof(nvmlReturn_t) == 4);
// A device handle is an opaque pointer: it is passed by value, and the pointed-to struct is never
// defined here, so the code cannot look inside it.
static_assert(sizeof(nvmlDevice_t) == sizeof(void*));
// The records use fixed-width types while the prototypes use unsigned int and unsigned long long.
// These sizes make the two agree. Plain unsigned long is avoided in the prototypes, as its size
// differs between Linux and 64-bit Windows.
static_assert(sizeof(unsigned int) == 4 && sizeof(unsigned long long) == 8);

// 16 + 5 * 4 + 32 = 68. All the members are aligned to at most four bytes, so there is no padding,
// not even at the end.
static_assert(sizeof(nvmlPciInfo_t) == 68);
static_assert(offsetof(nvmlPciInfo_t, busIdLegacy) == 0);
static_assert(offsetof(nvmlPciInfo_t, domain) == 16);
static_assert(offsetof(nvmlPciInfo_t, pciSubSystemId) == 32);
static_assert(offsetof(nvmlPciInfo_t, busId) == 36);

// Three 64-bit members without gaps. As they share one type, the offset checks that follow are
// what would catch two of them being swapped; the size would stay the same.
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

// 4 + 4 of padding + 8 + 4 + 4 = 24. Drivers have used other sizes for other versions of the
// process calls, so this record must be paired with the _v2 names in the list.
static_assert(sizeof(nvmlProcessInfo_v2_t) == 24);
static_assert(offsetof(nvmlProcessInfo_v2_t, pid) == 0);
static_assert(offsetof(nvmlProcessInfo_v2_t, usedGpuMemory) == 8);
static_assert(offsetof(nvmlProcessInfo_v2_t, gpuInstanceId) == 16);
static_assert(offsetof(nvmlProcessInfo_v2_t, computeInstanceId) == 20);

// Two percentages of four bytes each; the order matters, because swapped members would still give
// the right size.
static_assert(sizeof(nvmlUtilization_t) == 8);
static_assert(offsetof(nvmlUtilization_t, gpu) == 0);
static_assert(offsetof(nvmlUtilization_t, memory) == 4);

// The union is as large as its widest members, the double and the 64-bit integers. Adding a wider
// member would change both nvmlSample_t and nvmlFieldValue_t.
static_assert(sizeof(nvmlValue_t) == 8);
static_assert(sizeof(nvmlSample_t) == 16);
static_assert(offsetof(nvmlSample_t, timeStamp) == 0);
static_assert(offsetof(nvmlSample_t, sampleValue) == 8);

// --- Values of the health, event, MIG and GPM calls. ---

inline constexpr nvmlReturn_t NVML_ERROR_INVALID_ARGUMENT = 2;
// The normal result of nvmlEventSetWait_v2 when no event came within timeoutms. A waiting loop
// should go on after it and not take it for a failure; the event record holds nothing new then.
inline constexpr nvmlReturn_t NVML_ERROR_TIMEOUT = 10;
// The GPU has stopped answering, for instance because it dropped off the bus. Repeating the call
// on the same handle does not bring it back.
inline constexpr nvmlReturn_t NVML_ERROR_GPU_IS_LOST = 15;
// The version member of a record was not accepted. Check that it was set before the call, and
// otherwise that the driver knows that version.
inline constexpr nvmlReturn_t NVML_ERROR_ARGUMENT_VERSION_MISMATCH = 25;

// This pair also answers calls whose result is not a feature switch, such as isActive of
// nvmlDeviceGetNvLinkState and isPending of nvmlDeviceGetRetiredPagesPendingStatus.
inline constexpr nvmlEnableState_t NVML_FEATURE_DISABLED = 0;
inline constexpr nvmlEnableState_t NVML_FEATURE_ENABLED = 1;

// The sensor on the GPU die. Memory temperature is read another way, through the field
// NVML_FI_DEV_MEMORY_TEMP.
inline constexpr nvmlTemperatureSensors_t NVML_TEMPERATURE_GPU = 0;
// Thresholds are in degrees Celsius, like the temperatures they are compared with. At this one the
// GPU shuts down to protect itself; at the slowdown threshold it lowers its clocks.
inline constexpr nvmlTemperatureThresholds_t NVML_TEMPERATURE_THRESHOLD_SHUTDOWN = 0;
inline constexpr nvmlTemperatureThresholds_t NVML_TEMPERATURE_THRESHOLD_SLOWDOWN = 1;
inline constexpr nvmlTemperatureThresholds_t NVML_TEMPERATURE_THRESHOLD_MEM_MAX = 2;
inline constexpr nvmlTemperatureThresholds_t NVML_TEMPERATURE_THRESHOLD_GPU_MAX = 3;

// Clock types are used alike by nvmlDeviceGetClockInfo and nvmlDeviceGetMaxClockInfo, both in MHz,
// so a current clock can be set against its maximum by passing the same type to each.
inline constexpr nvmlClockType_t NVML_CLOCK_GRAPHICS = 0;
inline constexpr nvmlClockType_t NVML_CLOCK_SM = 1;
inline constexpr nvmlClockType_t NVML_CLOCK_MEM = 2;
inline constexpr nvmlClockType_t NVML_CLOCK_VIDEO = 3;

// Lies outside the range 0 to 15, in which 0 is the fastest state. Test for it first, or an
// unknown state would look like one slower than any real one.
inline constexpr nvmlPstates_t NVML_PSTATE_UNKNOWN = 32;

// The bits of the clock-event (formerly throttle) reasons; both calls give
// the same mask.
inline constexpr unsigned long long nvmlClocksEventReasonGpuIdle = 0x001;
// Each reason is a separate bit and several can be set at once, so test with & and not with ==. A
// mask of 0x024 is nvmlClocksEventReasonSwPowerCap (0x004) and
// nvmlClocksEventReasonSwThermalSlowdown (0x020) together; 0 means that nothing holds the clocks
// back.
inline constexpr unsigned long long nvmlClocksEventReasonApplicationsClocksSetting = 0x002;
inline constexpr unsigned long long nvmlClocksEventReasonSwPowerCap = 0x004;
// The general bit for a slowdown made by the hardware. It can appear together with one of the more
// specific bits 0x040 and 0x080, so counting bits would count one cause twice.
inline constexpr unsigned long long nvmlClocksEventReasonHwSlowdown = 0x008;
inline constexpr unsigned long long nvmlClocksEventReasonSyncBoost = 0x010;
inline constexpr unsigned long long nvmlClocksEventReasonSwThermalSlowdown = 0x020;
inline constexpr unsigned long long nvmlClocksEventReasonHwThermalSlowdown = 0x040;
inline constexpr unsigned long long nvmlClocksEventReasonHwPowerBrakeSlowdown = 0x080;
inline constexpr unsigned long long nvmlClocksEventReasonDisplayClockSetting = 0x100;

// These are consecutive numbers, not the bits of the clock reasons above, although some of the
// causes are alike. nvmlDeviceGetViolationStatus takes one at a time, so a full picture needs a
// call for each.
inline constexpr nvmlPerfPolicyType_t NVML_PERF_POLICY_POWER = 0;
inline constexpr nvmlPerfPolicyType_t NVML_PERF_POLICY_THERMAL = 1;
inline constexpr nvmlPerfPolicyType_t NVML_PERF_POLICY_SYNC_BOOST = 2;
inline constexpr nvmlPerfPolicyType_t NVML_PERF_POLICY_BOARD_LIMIT = 3;
inline constexpr nvmlPerfPolicyType_t NVML_PERF_POLICY_LOW_UTILIZATION = 4;
inline constexpr nvmlPerfPolicyType_t NVML_PERF_POLICY_RELIABILITY = 5;

// Combined with a counter type in nvmlDeviceGetTotalEccErrors, which makes four separate totals,
// each with its own call. Corrected errors did no damage to data; uncorrected ones did.
inline constexpr nvmlMemoryErrorType_t NVML_MEMORY_ERROR_TYPE_CORRECTED = 0;
inline constexpr nvmlMemoryErrorType_t NVML_MEMORY_ERROR_TYPE_UNCORRECTED = 1;
// Volatile counts start again when the driver is loaded, so a lower reading than the last one is
// possible. Aggregate counts last for the life of the board.
inline constexpr nvmlEccCounterType_t NVML_VOLATILE_ECC = 0;
inline constexpr nvmlEccCounterType_t NVML_AGGREGATE_ECC = 1;
// nvmlDeviceGetRetiredPages_v2 reports one cause per call. The number of retired pages is
// therefore the sum of two calls, one for this cause and one for the double-bit cause.
inline constexpr nvmlPageRetirementCause_t
    NVML_PAGE_RETIREMENT_CAUSE_MULTIPLE_SINGLE_BIT_ECC_ERRORS = 0;
inline constexpr nvmlPageRetirementCause_t NVML_PAGE_RETIREMENT_CAUSE_DOUBLE_BIT_ECC_ERROR = 1;

// Selects the direction for nvmlDeviceGetPcieThroughput, seen from the GPU. In spite of the name,
// that call returns a rate in KB/s taken over a short window, not a byte count, so readings must
// not be subtracted from each other.
inline constexpr nvmlPcieUtilCounter_t NVML_PCIE_UTIL_TX_BYTES = 0;
inline constexpr nvmlPcieUtilCounter_t NVML_PCIE_UTIL_RX_BYTES = 1;

// NVLink: link indexes run below NVML_NVLINK_MAX_LINKS (18 on the 535
// driver, 12 on 470, which answers 2 past its own).
inline constexpr unsigned int NVML_NVLINK_MAX_LINKS = 18;
// One kind of error on one link: nvmlDeviceGetNvLinkErrorCounter takes both a link index and one
// of these, so reading them all takes a call for each pair.
inline constexpr nvmlNvLinkErrorCounter_t NVML_NVLINK_ERROR_DL_REPLAY = 0;
inline constexpr nvmlNvLinkErrorCounter_t NVML_NVLINK_ERROR_DL_RECOVERY = 1;
inline constexpr nvmlNvLinkErrorCounter_t NVML_NVLINK_ERROR_DL_CRC_FLIT = 2;
inline constexpr nvmlNvLinkErrorCounter_t NVML_NVLINK_ERROR_DL_CRC_DATA = 3;
inline constexpr nvmlNvLinkErrorCounter_t NVML_NVLINK_ERROR_DL_ECC_DATA = 4;

// Which processes may use the GPU for compute. The values are in no order of strictness: 2 forbids
// compute altogether, while 3 allows one process, so compare with == and not with < or >.
inline constexpr nvmlComputeMode_t NVML_COMPUTEMODE_DEFAULT = 0;
inline constexpr nvmlComputeMode_t NVML_COMPUTEMODE_EXCLUSIVE_THREAD = 1;
inline constexpr nvmlComputeMode_t NVML_COMPUTEMODE_PROHIBITED = 2;
inline constexpr nvmlComputeMode_t NVML_COMPUTEMODE_EXCLUSIVE_PROCESS = 3;

// Plain unsigned int, since nvmlDeviceGetMigMode writes its two modes through unsigned int
// pointers. The current and the pending mode can differ until the GPU is reset.
inline constexpr unsigned int NVML_DEVICE_MIG_DISABLE = 0;
inline constexpr unsigned int NVML_DEVICE_MIG_ENABLE = 1;

// Field IDs of nvmlDeviceGetFieldValues. The PCIe byte counters exist from
// the 555 driver on; older ones answer the entry with an error.
inline constexpr std::uint32_t NVML_FI_DEV_MEMORY_TEMP = 82;
// A running total, so a rate takes two readings: a growth of 500,000 KiB while the entry's
// timestamp moves by 2,000,000 microseconds is 250,000 KiB/s.
inline constexpr std::uint32_t NVML_FI_DEV_NVLINK_THROUGHPUT_DATA_TX = 138; // KiB, scopeId = link
inline constexpr std::uint32_t NVML_FI_DEV_NVLINK_THROUGHPUT_DATA_RX = 139; // KiB, scopeId = link
// Counted in bytes, unlike the NVLink fields above in KiB, so the same conversion cannot serve
// both.
inline constexpr std::uint32_t NVML_FI_DEV_PCIE_COUNT_TX_BYTES = 197;
inline constexpr std::uint32_t NVML_FI_DEV_PCIE_COUNT_RX_BYTES = 198;

// Event types (bits of nvmlDeviceRegisterEvents' mask and of eventType).
inline constexpr unsigned long long nvmlEventTypeSingleBitEccError = 0x001;
// The types can be joined with | into one mask: this one with nvmlEventTypeXidCriticalError gives
// 0x00A. Registering a type that the device lacks fails, so reduce the mask first with the result
// of nvmlDeviceGetSupportedEventTypes.
inline constexpr unsigned long long nvmlEventTypeDoubleBitEccError = 0x002;
inline constexpr unsigned long long nvmlEventTypePState = 0x004;
// The type for which eventData carries an XID number; for the other types that member should not
// be read as one.
inline constexpr unsigned long long nvmlEventTypeXidCriticalError = 0x008;
inline constexpr unsigned long long nvmlEventTypeClock = 0x010;
// The bits are not contiguous: 0x020 and 0x040 have no name here. A loop that shifts a bit through
// the mask must allow for that.
inline constexpr unsigned long long nvmlEventTypePowerSourceChange = 0x080;
inline constexpr unsigned long long nvmlEventMigConfigChange = 0x100;
// eventData of an XID event the driver cannot name.
inline constexpr unsigned long long NVML_XID_UNKNOWN = 999;
// The instance IDs of an event that belongs to no MIG instance.
inline constexpr std::uint32_t NVML_INSTANCE_ID_NONE = 0xFFFFFFFF;

// Versions of the versioned records: size | version << 24.
inline constexpr std::uint32_t NVML_MEMORY_INFO_V2 = 0x02000028;
// 0x98 is 152, the size of nvmlGpuInstanceProfileInfo_v2_t, and the top byte is version 2. If the
// record's layout changed, this number would have to change with it; a static_assert below
// compares the two.
inline constexpr std::uint32_t NVML_GPU_INSTANCE_PROFILE_INFO_V2 = 0x02000098;
// This constant and the next are bare version numbers without the size in the low bits, so the
// size checks made for the two records above do not apply to them.
inline constexpr std::uint32_t NVML_GPM_SUPPORT_VERSION = 1;
inline constexpr std::uint32_t NVML_GPM_METRICS_GET_VERSION = 1;

// GPU instance profiles (nvmlDeviceGetGpuInstanceProfileInfo's profile).
inline constexpr unsigned int NVML_GPU_INSTANCE_PROFILE_1_SLICE = 0;
// The index is not the number of slices and does not even follow its order: seven slices have
// index 4 and six have index 6. Take the number of slices from the sliceCount the driver returns.
inline constexpr unsigned int NVML_GPU_INSTANCE_PROFILE_2_SLICE = 1;
inline constexpr unsigned int NVML_GPU_INSTANCE_PROFILE_3_SLICE = 2;
inline constexpr unsigned int NVML_GPU_INSTANCE_PROFILE_4_SLICE = 3;
inline constexpr unsigned int NVML_GPU_INSTANCE_PROFILE_7_SLICE = 4;
inline constexpr unsigned int NVML_GPU_INSTANCE_PROFILE_8_SLICE = 5;
inline constexpr unsigned int NVML_GPU_INSTANCE_PROFILE_6_SLICE = 6;
// The REV entries are further profiles with the same number of slices as the plain one, so the
// slice count alone does not identify a profile.
inline constexpr unsigned int NVML_GPU_INSTANCE_PROFILE_1_SLICE_REV1 = 7;
inline constexpr unsigned int NVML_GPU_INSTANCE_PROFILE_2_SLICE_REV1 = 8;
inline constexpr unsigned int NVML_GPU_INSTANCE_PROFILE_1_SLICE_REV2 = 9;
// One past the last index, for a loop from 0 to 9. Such a loop has to go on after an error,
// because a driver or GPU may lack some of the profiles in the middle of the range.
inline constexpr unsigned int NVML_GPU_INSTANCE_PROFILE_COUNT = 10; // 8 on the 470 driver

// GPM metric IDs: percentages unless noted.
inline constexpr std::uint32_t NVML_GPM_METRIC_GRAPHICS_UTIL = 1;
// The IDs are the driver's and have gaps: 8 and 14 to 19 are not declared here. Use them as values
// of metricId, not as indexes into the metrics array.
inline constexpr std::uint32_t NVML_GPM_METRIC_SM_UTIL = 2;
inline constexpr std::uint32_t NVML_GPM_METRIC_SM_OCCUPANCY = 3;
inline constexpr std::uint32_t NVML_GPM_METRIC_INTEGER_UTIL = 4;
inline constexpr std::uint32_t NVML_GPM_METRIC_ANY_TENSOR_UTIL = 5;
inline constexpr std::uint32_t NVML_GPM_METRIC_DFMA_TENSOR_UTIL = 6;
inline constexpr std::uint32_t NVML_GPM_METRIC_HMMA_TENSOR_UTIL = 7;
inline constexpr std::uint32_t NVML_GPM_METRIC_IMMA_TENSOR_UTIL = 9;
// A share of the highest possible memory bandwidth, so it is a percentage like its neighbours,
// while the PCIe metrics below are absolute rates.
inline constexpr std::uint32_t NVML_GPM_METRIC_DRAM_BW_UTIL = 10;
inline constexpr std::uint32_t NVML_GPM_METRIC_FP64_UTIL = 11;
inline constexpr std::uint32_t NVML_GPM_METRIC_FP32_UTIL = 12;
inline constexpr std::uint32_t NVML_GPM_METRIC_FP16_UTIL = 13;
// Already a rate, averaged between the two samples, so it must not be divided by the elapsed time
// again.
inline constexpr std::uint32_t NVML_GPM_METRIC_PCIE_TX_PER_SEC = 20; // MiB/s
inline constexpr std::uint32_t NVML_GPM_METRIC_PCIE_RX_PER_SEC = 21; // MiB/s

// Buffer sizes the driver documents for its texts.
inline constexpr unsigned int kSystemVersionLength = 80; // driver and NVML versions
// Like the other text lengths, this is the size of the whole buffer with the terminator, so at
// most 31 characters of text fit.
inline constexpr unsigned int kVbiosVersionLength = 32;
inline constexpr unsigned int kSerialLength = 30;
inline constexpr unsigned int kBoardPartNumberLength = 80;

// Event sets and GPM samples are opaque handles like nvmlDevice_t. The create and alloc calls take
// a pointer to the handle, while the free calls take the handle itself.
static_assert(sizeof(nvmlEventSet_t) == sizeof(void*));
static_assert(sizeof(nvmlGpmSample_t) == sizeof(void*));

// 4 + 4 + 8 + 8 + 4 + 4 + 8 = 40 without padding. The alignment is checked too, because the driver
// is given a whole array of these and steps through it by this size.
static_assert(sizeof(nvmlFieldValue_t) == 40 && alignof(nvmlFieldValue_t) == 8);
static_assert(offsetof(nvmlFieldValue_t, fieldId) == 0);
static_assert(offsetof(nvmlFieldValue_t, scopeId) == 4);
static_assert(offsetof(nvmlFieldValue_t, timestamp) == 8);
static_assert(offsetof(nvmlFieldValue_t, latencyUsec) == 16);
static_assert(offsetof(nvmlFieldValue_t, valueType) == 24);
static_assert(offsetof(nvmlFieldValue_t, nvmlReturn) == 28);
// The value must follow directly on the two 32-bit members valueType and nvmlReturn, which fill
// the bytes from 24 to 31.
static_assert(offsetof(nvmlFieldValue_t, value) == 32);

// Both members are 64 bits wide, so only the offsets can show that the time stamp in microseconds
// and the total in nanoseconds have not changed places.
static_assert(sizeof(nvmlViolationTime_t) == 16);
static_assert(offsetof(nvmlViolationTime_t, referenceTime) == 0);
static_assert(offsetof(nvmlViolationTime_t, violationTime) == 8);

// 8 + 8 + 8 + 4 + 4 = 32, which depends on a handle being eight bytes. On a 32-bit target these
// checks would fail and so would the build.
static_assert(sizeof(nvmlEventData_t) == 32);
static_assert(offsetof(nvmlEventData_t, device) == 0);
static_assert(offsetof(nvmlEventData_t, eventType) == 8);
static_assert(offsetof(nvmlEventData_t, eventData) == 16);
static_assert(offsetof(nvmlEventData_t, gpuInstanceId) == 24);
static_assert(offsetof(nvmlEventData_t, computeInstanceId) == 28);

// 4 + 4 of padding + 4 * 8 = 40. The order of the members differs from nvmlMemory_t, where free
// and used start at 8 and 16 instead of 24 and 32, so neither record can stand in for the other.
static_assert(sizeof(nvmlMemory_v2_t) == 40);
// The low 24 bits of the version are the size: 0x02000028 & 0xFFFFFF is 0x28, which is 40. The
// check ties the hand-written constant to the struct, so that one cannot be changed without the
// other.
static_assert((NVML_MEMORY_INFO_V2 & 0xFFFFFF) == sizeof(nvmlMemory_v2_t));
static_assert(offsetof(nvmlMemory_v2_t, version) == 0);
static_assert(offsetof(nvmlMemory_v2_t, total) == 8);
static_assert(offsetof(nvmlMemory_v2_t, reserved) == 16);
static_assert(offsetof(nvmlMemory_v2_t, free) == 24);
static_assert(offsetof(nvmlMemory_v2_t, used) == 32);

// Eight 32-bit counts fill the first 32 bytes, so memorySizeMB follows at its natural alignment
// without padding.
static_assert(sizeof(nvmlDeviceAttributes_t) == 40);
static_assert(offsetof(nvmlDeviceAttributes_t, multiprocessorCount) == 0);
static_assert(offsetof(nvmlDeviceAttributes_t, sharedOfaCount) == 20);
static_assert(offsetof(nvmlDeviceAttributes_t, gpuInstanceSliceCount) == 24);
static_assert(offsetof(nvmlDeviceAttributes_t, computeInstanceSliceCount) == 28);
static_assert(offsetof(nvmlDeviceAttributes_t, memorySizeMB) == 32);

// 10 * 4 + 8 = 48. The checked offsets are samples along the run of equal members: a member added
// or removed before ofaCount would move it from 36.
static_assert(sizeof(nvmlGpuInstanceProfileInfo_t) == 48);
static_assert(offsetof(nvmlGpuInstanceProfileInfo_t, id) == 0);
static_assert(offsetof(nvmlGpuInstanceProfileInfo_t, sliceCount) == 8);
static_assert(offsetof(nvmlGpuInstanceProfileInfo_t, ofaCount) == 36);
static_assert(offsetof(nvmlGpuInstanceProfileInfo_t, memorySizeMB) == 40);

// 11 * 4 + 4 of padding + 8 + 96 = 152. The name adds no padding at the end, as 152 is a multiple
// of 8.
static_assert(sizeof(nvmlGpuInstanceProfileInfo_v2_t) == 152);
// The same tie between version and layout as for the memory record: 0x98 is 9 * 16 + 8 = 152.
static_assert((NVML_GPU_INSTANCE_PROFILE_INFO_V2 & 0xFFFFFF) ==
              sizeof(nvmlGpuInstanceProfileInfo_v2_t));
static_assert(offsetof(nvmlGpuInstanceProfileInfo_v2_t, version) == 0);
static_assert(offsetof(nvmlGpuInstanceProfileInfo_v2_t, id) == 4);
static_assert(offsetof(nvmlGpuInstanceProfileInfo_v2_t, ofaCount) == 40);
static_assert(offsetof(nvmlGpuInstanceProfileInfo_v2_t, memorySizeMB) == 48);
static_assert(offsetof(nvmlGpuInstanceProfileInfo_v2_t, name) == 56);

// Its version constant holds no size, so this check is the only one that guards the layout.
static_assert(sizeof(nvmlGpmSupport_t) == 8);
static_assert(offsetof(nvmlGpmSupport_t, version) == 0);
static_assert(offsetof(nvmlGpmSupport_t, isSupportedDevice) == 4);

// 4 + 4 + 8 and three pointers of 8 bytes make 40, the stride used by the library when it walks
// the metrics array.
static_assert(sizeof(nvmlGpmMetric_t) == 40);
static_assert(offsetof(nvmlGpmMetric_t, metricId) == 0);
static_assert(offsetof(nvmlGpmMetric_t, nvmlReturn) == 4);
static_assert(offsetof(nvmlGpmMetric_t, value) == 8);
static_assert(offsetof(nvmlGpmMetric_t, metricInfo) == 16);
// Reaches into the unnamed inner struct: metricInfo starts at 16 and unit comes after two
// pointers, so at 16 + 2 * 8 = 32.
static_assert(offsetof(nvmlGpmMetric_t, metricInfo.unit) == 32);

// Written with NVML_GPM_METRIC_MAX, so it still holds if the array is resized. The 24 is the
// header of two 32-bit members and two handles, and 40 is the size of one entry.
static_assert(sizeof(nvmlGpmMetricsGet_t) == 24 + 40 * NVML_GPM_METRIC_MAX);
static_assert(offsetof(nvmlGpmMetricsGet_t, version) == 0);
static_assert(offsetof(nvmlGpmMetricsGet_t, numMetrics) == 4);
static_assert(offsetof(nvmlGpmMetricsGet_t, sample1) == 8);
static_assert(offsetof(nvmlGpmMetricsGet_t, sample2) == 16);
// The entries begin right after the two handles. Any padding or new member before them would make
// the library read metric IDs from the wrong bytes.
static_assert(offsetof(nvmlGpmMetricsGet_t, metrics) == 24);
