// The NVML reads of the health families (the collectors health, errors,
// pcie, nvlink and pcie_throughput) and of the identity facts, each asked
// the same way: a success gives its samples; "not supported", "no
// permission" or a call the library lacks gives none and is not asked again
// in that NVML session; any other failure is recorded in the collection.
// What does not change while the driver is loaded is read once a session.
#pragma once

#include "collection.h"
#include "nvml.h"
#include "nvml_reads.h"

#include <cstdint>
#include <vector>

// What one NVML session has learnt of a device's health reads. A fresh one
// (a new session) asks everything again.
struct HealthSession {
    std::vector<std::uint32_t> refused; // the reads not asked again, ascending
    bool factsRead = false;
    GpuFacts facts;
    std::vector<HealthSample> once; // the once-a-session samples
    unsigned int fans = 0;          // fans to ask, from the fan count (1 without it)
    std::uint64_t clockEventsSupported = 0;
    bool eccOn = false;
};

class HealthReads {
  public:
    HealthReads(NvmlReads& reads, const Collectors& on) : reads_(reads), on_(on) {}

    // The device's facts into g.facts and the samples of the collectors on
    // into g.health: the once-a-session ones from s after the first time.
    void read(nvmlDevice_t d, GpuMetrics& g, HealthSession& s);

  private:
    // The read pattern: true when call answered success. indexed: the read
    // names a fan, link or threshold the device may not have, so "invalid
    // argument" also means "not here".
    template <typename Call>
    bool ask(HealthSession& s, std::uint32_t key, const char* name, Call call,
             bool indexed = false);
    void readSimple(nvmlDevice_t d, HealthSession& s, bool once, std::vector<HealthSample>& out);
    void readFacts(nvmlDevice_t d, HealthSession& s);
    void readOnce(nvmlDevice_t d, HealthSession& s);
    void readHealth(nvmlDevice_t d, HealthSession& s, std::vector<HealthSample>& out);
    void readErrors(nvmlDevice_t d, HealthSession& s, std::vector<HealthSample>& out);
    void readPcie(nvmlDevice_t d, HealthSession& s, std::vector<HealthSample>& out);
    void readNvLink(nvmlDevice_t d, HealthSession& s, std::vector<HealthSample>& out);
    void readThroughput(nvmlDevice_t d, HealthSession& s, std::vector<HealthSample>& out);
    // One nvmlDeviceGetFieldValues call of the fields (id, scope) not yet
    // refused, each that answers appended as a sample of its family.
    struct Field {
        std::uint32_t id;
        std::uint32_t scope;
        Family family;
        std::string_view label;
    };
    void readFields(nvmlDevice_t d, HealthSession& s, const std::vector<Field>& fields,
                    std::vector<HealthSample>& out);

    NvmlReads& reads_;
    const Collectors& on_;
    unsigned int gpu_ = 0;
};

// The driver's, CUDA's and NVML's versions; each empty where NVML cannot
// tell (never an error: a container without the CUDA library is routine).
DriverVersions readDriverVersions();
