#include "allocation_exposition.h"

#include "families.h"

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
void family(std::string& out, MetricsFormat format, Family f, std::span<const GpuAllocation> rows,
            bool owners) {
    if (rows.empty()) {
        return;
    }
    const std::string_view name = familyInfo(f).name;
    appendFamily(out, format, name, "gauge", familyInfo(f).help);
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
    family(out, format, Family::allocationInfo, held, true);
    family(out, format, Family::allocatableInfo, allocatable, false);
}
