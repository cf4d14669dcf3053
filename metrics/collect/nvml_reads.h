// The NVML reads of one device that a one-shot run and each poll of the
// long-running mode share (NvmlReads), each failure recorded in the
// collection.
#pragma once

#include "collection.h"
#include "interpret.h"
#include "nvml.h"
#include "usage_ledger.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// A sample's percent (0 to 100) rounded to the nearest whole, halves up,
// as the C standard's lround (glibc's; MinGW's rounds the double just below
// a half up), in integer arithmetic: libm stays out of the programs.
std::uint32_t nearestPercent(double percent);

// Devices beyond this many are not visited (NVML supports far fewer per host).
inline constexpr unsigned int kMostDevices = 1024;

// The NVML reads of a collection, each failure recorded in it: a failure
// that leaves a device out sets up to false.
class NvmlReads {
  public:
    explicit NvmlReads(Collection& c) : c_(c) {}

    void fail(const char* call, nvmlReturn_t status, std::optional<unsigned int> gpu,
              bool cutsShort);

    // The device's handle and identity (name, UUID, PCI bus ID) into g;
    // false when a query failed.
    bool identify(unsigned int index, nvmlDevice_t& handle, GpuMetrics& g);

    // What changes: memory, utilization, the process lists and the samples
    // newer than lastSeen (microseconds since the epoch) into g. newest
    // becomes the newest time stamp among the samples NVML handed over, and
    // stays as it was without one. With dropNotNewer, samples not newer than
    // lastSeen are dropped, for a driver that hands them over anyway. False
    // when the memory query failed (the device is then left out).
    // The process lists and samples only with the collection's processes
    // collector on; the samples not on a GPU in MIG mode (g.migMode), where
    // NVML has none. With detail, also the pids of the running-process lists (ascending)
    // and the valid samples kept (each pid's newest, ascending pid).
    struct StateDetail {
        std::vector<std::uint32_t> listed;
        std::vector<UtilizationSample> rows;
    };
    bool readState(nvmlDevice_t d, GpuMetrics& g, unsigned long long lastSeen, bool dropNotNewer,
                   unsigned long long& newest, StateDetail* detail = nullptr);

    // The device's utilization samples of type (NVML_*_UTILIZATION_SAMPLES)
    // newer than lastSeen, oldest first, values above 100 dropped; none
    // where the device does not support the type. room is how many samples
    // the driver keeps, as it said: 0 until asked (then it is asked first),
    // kept by the caller from poll to poll.
    std::optional<std::vector<DeviceSample>> deviceSamples(nvmlDevice_t d, unsigned int index,
                                                           nvmlSamplingType_t type,
                                                           unsigned long long lastSeen,
                                                           unsigned int& room);

    // The device's energy counter in millijoules; none where not supported.
    std::optional<std::uint64_t> energy(nvmlDevice_t d, unsigned int index);

    // The merged running-process lists of a device (or MIG device) handle;
    // failures are reported with index.
    std::vector<ListedProcess> runningProcesses(nvmlDevice_t d, unsigned int index);

    // NVML's name of each pid into the directory, in ascending pid as given
    // (each once).
    void names(std::span<const std::uint32_t> pids, ProcessDirectory& directory);

    // True once a device call answered a status that means NVML as a whole
    // is gone (uninitialised, driver not loaded, library or driver version
    // mismatch): the session must be shut down and opened again.
    bool sessionLost() const { return sessionLost_; }

  private:
    template <typename Call>
    std::vector<nvmlProcessInfo_v2_t> processList(const char* name, Call call, nvmlDevice_t d,
                                                  unsigned int index);
    std::vector<UtilizationSample> samples(nvmlDevice_t d, unsigned int index,
                                           unsigned long long lastSeen);
    void note(nvmlReturn_t status);

    Collection& c_;
    bool sessionLost_ = false;
};

// NVML's text for status.
std::string errorText(nvmlReturn_t status);

// Microseconds since the epoch, now.
std::uint64_t microsecondsSinceEpoch();
