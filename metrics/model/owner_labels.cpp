/*
 * Reads, parses, prints and compares owner labels by going through the rows of kOwnerLabels. A
 * row's index is also its slot in OwnerValues, its bit in an OwnerLabelSet and the row that
 * compareOwnerValue takes, so reordering the table changes the meaning of all three.
 */
#include "owner_labels.h"

#include <algorithm>

OwnerValues ownerValues(const ProcessFacts& facts) {
    OwnerValues values;
    std::string scratch;
    for (std::size_t i = 0; i < kOwnerLabelCount; ++i) {
        // The view may point into scratch, which the next row's read may overwrite, so it is
        // copied at once.
        values[i] = std::string(kOwnerLabels[i].read(facts, scratch));
    }
    return values;
}

std::optional<OwnerLabelSet> parseOwnerLabels(std::string_view list) {
    OwnerLabelSet labels = 0;
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        // Without a comma, find gives npos and substr takes the whole rest.
        const std::string_view name = list.substr(0, comma);
        const auto* found = std::find_if(kOwnerLabels.begin(), kOwnerLabels.end(),
                                         [name](const OwnerLabel& l) { return l.name == name; });
        if (found == kOwnerLabels.end()) {
            return std::nullopt;
        }
        // Repeats and order in the list make no difference: "user,pod_uid" and "pod_uid,user,user"
        // both give bits 0 and 2, the value 5.
        labels |= OwnerLabelSet{1} << (found - kOwnerLabels.begin());
        if (comma == std::string_view::npos) {
            break;
        }
        list.remove_prefix(comma + 1);
        if (list.empty()) {
            return std::nullopt; // a trailing comma names nothing
        }
    }
    return labels;
}

std::string ownerLabelNames(OwnerLabelSet labels, std::string_view separator) {
    std::string names;
    for (std::size_t i = 0; i < kOwnerLabelCount; ++i) {
        if ((labels >> i & 1U) != 0) {
            names.append(names.empty() ? "" : separator).append(kOwnerLabels[i].name);
        }
    }
    return names;
}

OwnerLabelSet defaultOwnerLabels(bool windows) {
    OwnerLabelSet labels = 0;
    for (std::size_t i = 0; i < kOwnerLabelCount; ++i) {
        if (windows ? kOwnerLabels[i].onWindows : kOwnerLabels[i].onLinux) {
            labels |= OwnerLabelSet{1} << i;
        }
    }
    return labels;
}

int compareOwnerValue(std::size_t row, std::string_view a, std::string_view b) {
    // Fewer digits mean a smaller number, so "9" comes before "10", which a byte comparison would
    // reverse; "" is shortest and comes first. At equal length, byte order is numeric order.
    if (kOwnerLabels[row].number && a.size() != b.size()) {
        return a.size() < b.size() ? -1 : 1; // decimal, no leading zero
    }
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}
