#include "allocation_exposition.h"

#include <string_view>

namespace {

void label(std::string& out, bool& first, std::string_view name, std::string_view value) {
    out.push_back(first ? '{' : ',');
    first = false;
    out.append(name).append("=\"");
    appendLabelValue(out, value);
    out.push_back('"');
}

// gpu is empty where the exporter does not know the device; mig_uuid is
// left out for a whole GPU, so its series join the per-GPU ones.
void family(std::string& out, MetricsFormat format, std::string_view name, std::string_view help,
            std::span<const GpuAllocation> rows, bool owners) {
    if (rows.empty()) {
        return;
    }
    appendFamily(out, format, name, "gauge", help);
    for (const GpuAllocation& a : rows) {
        out.append(name);
        bool first = true;
        label(out, first, "gpu", a.gpu ? std::to_string(*a.gpu) : std::string());
        label(out, first, "uuid", a.uuid);
        if (!a.migUuid.empty()) {
            label(out, first, "mig_uuid", a.migUuid);
        }
        if (owners) {
            label(out, first, "namespace", a.space);
            label(out, first, "pod", a.pod);
            label(out, first, "container", a.container);
        }
        out.append("} 1\n");
    }
}

} // namespace

void appendAllocationFamilies(std::string& out, MetricsFormat format,
                              std::span<const GpuAllocation> held,
                              std::span<const GpuAllocation> allocatable) {
    family(out, format, "korvane_gpu_allocation_info",
           "A GPU or MIG slice that a container holds, as the kubelet's pod-resources API "
           "says; always 1.",
           held, true);
    family(out, format, "korvane_gpu_allocatable_info",
           "A GPU or MIG slice that the kubelet can allocate to containers; always 1.", allocatable,
           false);
}
