// Who holds which GPU: the kubelet's pod-resources answer (the devices each
// container holds, and those the kubelet can allocate) read into GPUs and
// MIG slices. Pure: the answer comes as plain rows, from the helper that
// asks the kubelet (metrics/kube) or from a test.
#pragma once

#include "collection.h"

#include <chrono>
#include <compare>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// One device ID of one resource, as the kubelet lists it; namespace, pod and
// container are empty for a device the kubelet can allocate.
struct PodDevice {
    std::string space; // the pod's namespace
    std::string pod;
    std::string container;
    std::string resource; // "nvidia.com/gpu", "nvidia.com/mig-1g.10gb", ...
    std::string id;       // "GPU-<uuid>", "MIG-<uuid>", "GPU-<uuid>::3", ...

    bool operator==(const PodDevice&) const = default;
};

struct PodResources {
    std::vector<PodDevice> held;        // List
    std::vector<PodDevice> allocatable; // GetAllocatableResources; empty where not served

    bool operator==(const PodResources&) const = default;
};

// The helper's answer to one request, line by line, fields split by tabs,
// each field with '%', control characters and DEL written as %XX:
//   held NAMESPACE POD CONTAINER RESOURCE ID
//   allocatable RESOURCE ID
// then the last line: "ok", or "error CODE MESSAGE" (CODE a gRPC status).
struct HelperAnswer {
    bool complete = false;                 // the last line has come
    std::optional<PodResources> resources; // with "ok"
    std::string error;                     // with "error", or for a line that is none of these
};
HelperAnswer parseHelperAnswer(std::string_view text);

// A field in the helper's form, and back.
std::string encodeHelperField(std::string_view text);
std::string decodeHelperField(std::string_view text);

// A MIG slice the exporter knows, with its parent GPU.
struct MigSlice {
    std::string uuid; // "MIG-..."
    unsigned int gpu = 0;
    std::string gpuUuid;
};

// Whether resource names GPUs or MIG slices: "nvidia.com/gpu" (and its
// ".shared" renaming), "nvidia.com/mig-*", or one of extra.
bool gpuResource(std::string_view resource, std::span<const std::string> extra);

// devices' GPU resources as GPUs and slices, each holder of each once
// (time-sliced replicas "ID::N" name their device), sorted.
std::vector<GpuAllocation> gpuAllocations(std::span<const PodDevice> devices,
                                          std::span<const GpuMetrics> gpus,
                                          std::span<const MigSlice> slices,
                                          std::span<const std::string> extra);

// The kubelet's last answer, kept kHold after the kubelet stops answering
// (a restart), then dropped. answered and failed say when the kubelet came
// back or was lost, once each way, for the log.
class PodResourcesHold {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kHold{60};

    enum class Change { None, Lost, Back };

    Change answered(Clock::time_point now, PodResources resources);
    Change failed(Clock::time_point now);
    // The answer to publish at now; null when none.
    const PodResources* current(Clock::time_point now) const;

  private:
    std::optional<PodResources> last_;
    Clock::time_point answeredAt_{};
    bool lost_ = false;
};
