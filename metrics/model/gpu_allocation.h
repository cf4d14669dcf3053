// A GPU or MIG slice that a container holds, as the kubelet says
// (allocations.h reads it from the kubelet's answer).
#pragma once

#include <compare>
#include <optional>
#include <string>

// A GPU or slice that a container holds (or, with empty namespace, pod and
// container, that the kubelet can allocate). A whole GPU has its index and
// UUID and no mig_uuid; a slice has mig_uuid and, where its parent is known,
// the parent's index and UUID. A device the exporter does not see keeps its
// ID as uuid (mig_uuid for a slice) and no index.
struct GpuAllocation {
    std::optional<unsigned int> gpu;
    std::string uuid;
    std::string migUuid;
    std::string space;
    std::string pod;
    std::string container;

    auto operator<=>(const GpuAllocation&) const = default;
};
