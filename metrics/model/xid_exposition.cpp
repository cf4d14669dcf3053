#include "xid_exposition.h"

#include <string_view>

namespace {

constexpr std::string_view kName = "korvane_gpu_xid_errors_total";

} // namespace

void appendXidErrors(std::string& out, const std::vector<XidCount>& counts, MetricsFormat format) {
    if (counts.empty()) {
        return;
    }
    appendFamily(out, format, kName, "counter",
                 "XID errors the driver reported for the GPU, by code, since the exporter "
                 "started (a code is first published at 0).");
    std::string labels;
    for (const XidCount& c : counts) {
        labels.assign("{gpu=\"");
        labels.append(std::to_string(c.gpu)).append("\",uuid=\"");
        appendLabelValue(labels, c.uuid);
        labels.append("\",xid=\"").append(std::to_string(c.xid)).append("\"}");
        out.append(kName).append(labels).push_back(' ');
        out.append(std::to_string(c.count)).push_back('\n');
        if (format == MetricsFormat::OpenMetrics) {
            appendCreated(out, kName, labels, c.createdMicros);
        }
    }
}
