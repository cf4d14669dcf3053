// Owner labels' values by name, for hand-made records; the labels not named
// are empty.
#pragma once

#include "owner_labels.h"

#include <algorithm>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

// Places each value at its label's index in kOwnerLabels, so records follow that table's order; a
// name given twice keeps the later value, and an unknown one throws.
inline OwnerValues
owner(std::initializer_list<std::pair<std::string_view, std::string_view>> named) {
    OwnerValues values;
    for (const auto& label : named) {
        const std::string_view name = label.first;
        const auto* row = std::find_if(kOwnerLabels.begin(), kOwnerLabels.end(),
                                       [name](const OwnerLabel& l) { return l.name == name; });
        if (row == kOwnerLabels.end()) {
            throw std::invalid_argument("no owner label " + std::string(name));
        }
        values[static_cast<std::size_t>(row - kOwnerLabels.begin())] = label.second;
    }
    return values;
}

// A list that does not parse throws at value() instead of quietly becoming an empty set.
inline OwnerLabelSet ownerLabelSet(std::string_view list) {
    return parseOwnerLabels(list).value();
}
