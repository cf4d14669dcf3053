// The reads of a GPU's MIG devices: whether the GPU is in MIG mode, its MIG
// devices (identity, memory, processes) enumerated again at every read, so a
// reconfiguration shows at the next one, and each GPU instance's SM activity
// from GPM samples where the GPU supports GPM (the long-running mode).
#pragma once

#include "collection.h"
#include "nvml.h"
#include "nvml_reads.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Whether the GPU is in MIG mode; none when NVML cannot tell (no MIG).
std::optional<bool> readMigMode(NvmlReads& reads, nvmlDevice_t d, unsigned int index);

// A MIG device as read: its handle (valid until the next reconfiguration),
// its figures, and the pids its lists had (ascending).
struct MigRead {
    nvmlDevice_t handle = nullptr;
    MigDevice device;
    std::vector<std::uint32_t> listed;
};

// The MIG devices of the GPU g (its memory read) at handle d; processes:
// whether the process lists are read. A MIG device whose reads fail is
// left out, the failure recorded.
std::vector<MigRead> readMigDevices(NvmlReads& reads, nvmlDevice_t d, const GpuMetrics& g,
                                    bool processes);

// The GPM samples of one GPU's instances, two each, taken in turn: each
// read gives the instance's SM activity since the one before.
class GpmSampler {
  public:
    GpmSampler() = default;
    GpmSampler(const GpmSampler&) = delete;
    GpmSampler& operator=(const GpmSampler&) = delete;
    GpmSampler(GpmSampler&& other) noexcept : supported_(other.supported_) {
        instances_.swap(other.instances_);
    }
    GpmSampler& operator=(GpmSampler&& other) noexcept {
        if (this != &other) {
            release();
            supported_ = other.supported_;
            instances_.swap(other.instances_);
        }
        return *this;
    }
    ~GpmSampler() { release(); }

    // Whether the GPU supports GPM, asked once (until release).
    bool supported(NvmlReads& reads, nvmlDevice_t d, unsigned int index);
    // The SM activity in percent of the GPU instance gpuInstance, keyed by
    // its MIG device's UUID, since the previous call for it; none at the
    // first or when a call failed.
    std::optional<std::uint32_t> smActivity(NvmlReads& reads, nvmlDevice_t d, unsigned int index,
                                            const MigIdentity& mig);
    // Frees the samples of instances not in keep.
    void keepOnly(const std::vector<std::string>& keep);
    // Frees every sample (before the session closes); support is asked again.
    void release();

  private:
    struct Instance {
        nvmlGpmSample_t older = nullptr;
        nvmlGpmSample_t newer = nullptr;
        bool taken = false; // older holds a sample
    };
    std::optional<bool> supported_;
    std::map<std::string, Instance> instances_;
};
