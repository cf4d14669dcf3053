/*
 * Appends the counter family to out: its header, then a sample line per counter in the order
 * given.
 */
#include "xid_exposition.h"

#include "families.h"

#include <string_view>

void appendXidErrors(std::string& out, const std::vector<XidCount>& counts, MetricsFormat format) {
    if (counts.empty()) {
        return;
    }
    const FamilyInfo& family = familyInfo(Family::xidErrors);
    const std::string_view kName = family.name;
    appendFamily(out, format, kName, "counter", family.help);
    std::string labels;
    for (const XidCount& c : counts) {
        // Built once per counter, as the sample and its created line carry the same labels; assign
        // drops those of the counter before.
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
