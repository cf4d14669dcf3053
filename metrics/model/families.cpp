/*
 * Looks up the tables built from the lists in the header: collector names to enumerators and back,
 * the bit set of enabled collectors, and a family's label names with their placeholders spelled
 * out. The collector functions share one index, the enumerator's value, which is both the row in
 * kCollectorInfo and the bit in Collectors. The label functions return fresh strings, while
 * indexText returns views into a table built on its first call.
 */
#include "families.h"

#include "owner_labels.h"

#include <array>
#include <string>

std::optional<Collector> collectorNamed(std::string_view name) {
    for (std::size_t i = 0; i < kCollectors; ++i) {
        if (kCollectorInfo[i].name == name) {
            return static_cast<Collector>(i);
        }
    }
    return std::nullopt;
}

// always has the value kCollectors, one past the last row, so it must be caught before the table
// is indexed.
std::string_view collectorName(Collector c) {
    return c == Collector::always ? "" : kCollectorInfo[static_cast<std::size_t>(c)].name;
}

Collectors::Collectors() {
    for (std::size_t i = 0; i < kCollectors; ++i) {
        set(static_cast<Collector>(i), kCollectorInfo[i].onByDefault);
    }
}

void Collectors::set(Collector c, bool on) {
    if (c == Collector::always) {
        return;
    }
    const std::uint32_t bit = 1U << static_cast<unsigned>(c);
    bits_ = on ? bits_ | bit : bits_ & ~bit;
}

std::string_view indexText(unsigned int index) {
    // The views handed out point into these strings, so the array must stay static and unchanged.
    // 63 gives "63", 64 an empty view.
    static const std::array<std::string, kIndexTexts> texts = [] {
        std::array<std::string, kIndexTexts> t;
        for (unsigned int i = 0; i < kIndexTexts; ++i) {
            t[i] = std::to_string(i);
        }
        return t;
    }();
    return index < kIndexTexts ? std::string_view(texts[index]) : std::string_view();
}

namespace {

// The owner labels as the per-process series write them: the rows that lead
// first, then the others; those written even when empty always there.
void appendProcessOwners(std::vector<std::string>& names) {
    for (const bool leading : {true, false}) {
        for (const OwnerLabel& l : kOwnerLabels) {
            if (l.leadsProcessLabels == leading) {
                names.push_back(std::string(l.name) + (l.writtenEmpty ? "" : "?"));
            }
        }
    }
}

// As the usage counters write them: each only where --usage.labels names it.
void appendUsageOwners(std::vector<std::string>& names) {
    for (const OwnerLabel& l : kOwnerLabels) {
        names.push_back(std::string(l.name) + "?");
    }
}

} // namespace

std::vector<std::string> familyLabels(Family f) {
    std::vector<std::string> names;
    std::string_view rest = familyInfo(f).labels;
    while (!rest.empty()) {
        const std::size_t space = rest.find(' ');
        const std::string_view word = rest.substr(0, space);
        // Without the npos test, space + 1 would wrap to 0 and the last word would repeat forever.
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        if (word == "@process_owners") {
            appendProcessOwners(names);
        } else if (word == "@usage_owners") {
            appendUsageOwners(names);
        } else if (!word.empty()) {
            names.emplace_back(word);
        }
    }
    return names;
}
