/*
 * Reads a GPU's MIG side: whether the mode is on, the MIG devices with their identity, memory and
 * processes, and the share of time their SMs are busy. readMigDevices() walks the slots and keeps
 * the devices read in full, while GpmSampler works between polls, holding two samples per MIG UUID
 * and computing a figure from the pair. Its samples are NVML allocations, so keepOnly() has to be
 * called for devices that are gone and release() when the sampler is done with a session.
 */
#include "mig_reads.h"

#include "nvml_text.h"
#include "text.h"

#include <algorithm>
#include <array>

namespace {

// "No permission" is not included, so here it is recorded as a failure.
bool unsupported(nvmlReturn_t status) {
    return status == NVML_ERROR_NOT_SUPPORTED || status == NVML_ERROR_FUNCTION_NOT_FOUND;
}

// The most MIG devices a GPU is walked for (an A100 or H100 has at most 7).
constexpr unsigned int kMostMigDevices = 64;

} // namespace

// Three outcomes: true or false for the current mode, and none when it cannot be told. The pending
// mode is read because the call fills both, but it does not count.
std::optional<bool> readMigMode(NvmlReads& reads, nvmlDevice_t d, unsigned int index) {
    unsigned int current = 0;
    unsigned int pending = 0;
    const nvmlReturn_t status = nvmlDeviceGetMigMode(d, &current, &pending);
    if (status == NVML_SUCCESS) {
        return current == NVML_DEVICE_MIG_ENABLE;
    }
    if (!unsupported(status)) {
        reads.fail("nvmlDeviceGetMigMode", status, index, false);
    }
    return std::nullopt;
}

namespace {

// A call that failed, and its status.
struct Failure {
    const char* call;
    nvmlReturn_t status;
};

// The identity and memory of the MIG device at m.handle into m; the call
// that failed, if one did.
std::optional<Failure> readMigDevice(const GpuMetrics& g, MigRead& m) {
    // The steps stop at the first failure and may leave m half filled, so the caller must drop it
    // then. The UUID is appended, which relies on m being fresh.
    std::array<char, kUuidLength> uuid{};
    nvmlReturn_t status = nvmlDeviceGetUUID(m.handle, uuid.data(), kUuidLength);
    if (status != NVML_SUCCESS) {
        return Failure{"nvmlDeviceGetUUID", status};
    }
    MigIdentity& id = m.device.id;
    appendNvmlText(id.uuid, boundedText(uuid.data(), uuid.size()));
    status = nvmlDeviceGetGpuInstanceId(m.handle, &id.gpuInstance);
    if (status != NVML_SUCCESS) {
        return Failure{"nvmlDeviceGetGpuInstanceId", status};
    }
    status = nvmlDeviceGetComputeInstanceId(m.handle, &id.computeInstance);
    if (status != NVML_SUCCESS) {
        return Failure{"nvmlDeviceGetComputeInstanceId", status};
    }
    // Without attributes the profile stays unnamed.
    nvmlDeviceAttributes_t attributes{};
    status = nvmlDeviceGetAttributes_v2(m.handle, &attributes);
    if (status == NVML_SUCCESS) {
        // The profile is worked out against the whole GPU's memory, so g.memoryTotal must be
        // filled before the MIG devices are read.
        id.profile = migProfileName(attributes, g.memoryTotal);
    } else if (!unsupported(status)) {
        return Failure{"nvmlDeviceGetAttributes_v2", status};
    }
    nvmlMemory_t memory{};
    status = nvmlDeviceGetMemoryInfo(m.handle, &memory);
    if (status != NVML_SUCCESS) {
        return Failure{"nvmlDeviceGetMemoryInfo", status};
    }
    m.device.memoryTotal = memory.total;
    m.device.memoryFree = memory.free;
    m.device.memoryUsed = memory.used;
    return std::nullopt;
}

} // namespace

std::vector<MigRead> readMigDevices(NvmlReads& reads, nvmlDevice_t d, const GpuMetrics& g,
                                    bool processes) {
    std::vector<MigRead> found;
    const unsigned int index = g.index;
    unsigned int count = 0;
    const nvmlReturn_t status = nvmlDeviceGetMaxMigDeviceCount(d, &count);
    if (status != NVML_SUCCESS) {
        if (!unsupported(status)) {
            reads.fail("nvmlDeviceGetMaxMigDeviceCount", status, index, false);
        }
        return found;
    }
    // The count is of possible slots, not of existing devices, so gaps are normal and the walk
    // goes on past them.
    for (unsigned int k = 0; k < std::min(count, kMostMigDevices); ++k) {
        MigRead m;
        const nvmlReturn_t handle = nvmlDeviceGetMigDeviceHandleByIndex(d, k, &m.handle);
        if (handle == NVML_ERROR_NOT_FOUND) {
            continue; // an empty slot
        }
        // A handle that could not be had becomes a Failure of the same form, so both kinds are
        // recorded in one place and readMigDevice() sees valid handles alone.
        const std::optional<Failure> failed =
            handle == NVML_SUCCESS ? readMigDevice(g, m)
                                   : Failure{"nvmlDeviceGetMigDeviceHandleByIndex", handle};
        if (failed) {
            // A device destroyed while read, say: left out of this poll.
            reads.fail(failed->call, failed->status, index, false);
        } else if (processes) {
            const std::vector<ListedProcess> listed = reads.runningProcesses(m.handle, index);
            m.device.processes = deviceProcesses(listed, {});
            for (const ListedProcess& p : listed) {
                m.listed.push_back(p.pid);
            }
        }
        // Checked before the device is kept: if the session was lost during this read, the device
        // is dropped and the walk ends, while those found earlier are still returned.
        if (reads.sessionLost()) {
            break;
        }
        if (!failed) {
            found.push_back(std::move(m));
        }
    }
    return found;
}

bool GpmSampler::supported(NvmlReads& reads, nvmlDevice_t d, unsigned int index) {
    // The answer is cached, a failed query counting as no, so NVML is asked once until release()
    // clears it.
    if (!supported_) {
        nvmlGpmSupport_t support{};
        support.version = NVML_GPM_SUPPORT_VERSION;
        const nvmlReturn_t status = nvmlGpmQueryDeviceSupport(d, &support);
        supported_ = status == NVML_SUCCESS && support.isSupportedDevice != 0;
        if (status != NVML_SUCCESS && !unsupported(status)) {
            reads.fail("nvmlGpmQueryDeviceSupport", status, index, false);
        }
    }
    return *supported_;
}

std::optional<std::uint32_t> GpmSampler::smActivity(NvmlReads& reads, nvmlDevice_t d,
                                                    unsigned int index, const MigIdentity& mig) {
    // Creates an entry with the first call for a UUID. Samples are allocated when missing and then
    // reused, so a failed allocation is tried again on the next call.
    Instance& in = instances_[mig.uuid];
    for (nvmlGpmSample_t* s : {&in.older, &in.newer}) {
        if (*s == nullptr) {
            const nvmlReturn_t status = nvmlGpmSampleAlloc(s);
            if (status != NVML_SUCCESS) {
                *s = nullptr;
                reads.fail("nvmlGpmSampleAlloc", status, index, false);
                return std::nullopt;
            }
        }
    }
    // Taken through the parent GPU's handle and the GPU instance id, not the MIG device's own
    // handle.
    nvmlReturn_t status = nvmlGpmMigSampleGet(d, mig.gpuInstance, in.newer);
    if (status != NVML_SUCCESS) {
        // The older sample no longer counts as a start, so after a failed read the next success
        // gives no figure and the one after it does.
        in.taken = false;
        reads.fail("nvmlGpmMigSampleGet", status, index, false);
        return std::nullopt;
    }
    std::optional<std::uint32_t> percent;
    // The figure covers the span between two samples, so the first call for a device returns none.
    // A NaN or a value outside 0 to 100 also gives none.
    if (in.taken) {
        nvmlGpmMetricsGet_t get{};
        get.version = NVML_GPM_METRICS_GET_VERSION;
        get.numMetrics = 1;
        get.sample1 = in.older;
        get.sample2 = in.newer;
        get.metrics[0].metricId = NVML_GPM_METRIC_SM_UTIL;
        status = nvmlGpmMetricsGet(&get);
        if (status != NVML_SUCCESS) {
            reads.fail("nvmlGpmMetricsGet", status, index, false);
        } else if (get.metrics[0].nvmlReturn == NVML_SUCCESS && get.metrics[0].value >= 0 &&
                   get.metrics[0].value <= 100) {
            percent = nearestPercent(get.metrics[0].value);
        }
    }
    // The newest becomes the older of the next read.
    std::swap(in.older, in.newer);
    // Reached even when the metric could not be computed, so the next interval starts from this
    // sample.
    in.taken = true;
    return percent;
}

void GpmSampler::keepOnly(const std::vector<std::string>& keep) {
    for (auto it = instances_.begin(); it != instances_.end();) {
        if (std::find(keep.begin(), keep.end(), it->first) == keep.end()) {
            // The samples are freed before the entry is erased, since the map holds the last
            // pointers to them. Either may be null if its allocation failed.
            for (const nvmlGpmSample_t s : {it->second.older, it->second.newer}) {
                if (s != nullptr) {
                    (void)nvmlGpmSampleFree(s);
                }
            }
            it = instances_.erase(it);
        } else {
            ++it;
        }
    }
}

void GpmSampler::release() {
    // An empty list matches no UUID, so all samples are freed and the instances forgotten.
    keepOnly({});
    supported_.reset();
}
