// The labels that name who a process, and so its usage, belongs to: one row
// each, and everything that names owners follows the rows (the option
// --usage.labels and its defaults, the owners' key and its order, the
// interning of a process's values, the labels of the per-process series and
// of the usage counters). Adding a label is a row here, plus where its value
// is read into ProcessFacts.
#pragma once

#include "process_facts.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct OwnerLabel {
    std::string_view name;
    // A decimal number (ordered by value; "" when unknown) rather than text.
    bool number = false;
    // Written even when empty; the others are left out when empty, so hosts
    // without pods or jobs keep their series.
    bool writtenEmpty = false;
    // Written before the others on the per-process series (which had it so).
    bool leadsProcessLabels = false;
    // Keys the usage counters unless --usage.labels says otherwise.
    bool onLinux = false;
    bool onWindows = false;
    // Its value for a process the OS knows; scratch holds it where it has to
    // be made. Values have shapes without a character to escape, except the
    // user's, which the writer escapes.
    std::string_view (*read)(const ProcessFacts& facts, std::string& scratch) = nullptr;
};

// Every cron job, ssh command or systemd-run job is a session of its own on
// Linux: keying the usage counters by session there makes new owners, and new
// series, with every job, so it is off there by default.
inline constexpr std::array kOwnerLabels = {
    OwnerLabel{"user", false, true, false, true, true,
               [](const ProcessFacts& f, std::string&) { return std::string_view(f.user); }},
    OwnerLabel{"session", true, true, true, false, true,
               [](const ProcessFacts& f, std::string& scratch) {
                   scratch = std::to_string(f.sessionId);
                   return std::string_view(scratch);
               }},
    OwnerLabel{"pod_uid", false, false, false, true, true,
               [](const ProcessFacts& f, std::string&) { return std::string_view(f.podUid); }},
    OwnerLabel{"container_id", false, false, false, true, true,
               [](const ProcessFacts& f, std::string&) { return std::string_view(f.containerId); }},
    OwnerLabel{"slurm_job", false, false, false, true, true,
               [](const ProcessFacts& f, std::string&) { return std::string_view(f.slurmJob); }},
    // A pod's namespace and name follow from its UID, a container's name from
    // its ID: on by default, they name the owners pod_uid and container_id
    // make without making more of them.
    OwnerLabel{
        "namespace", false, false, false, true, true,
        [](const ProcessFacts& f, std::string&) { return std::string_view(f.podNamespace); }},
    OwnerLabel{"pod", false, false, false, true, true,
               [](const ProcessFacts& f, std::string&) { return std::string_view(f.pod); }},
    OwnerLabel{"container", false, false, false, true, true,
               [](const ProcessFacts& f, std::string&) { return std::string_view(f.container); }},
};
inline constexpr std::size_t kOwnerLabelCount = kOwnerLabels.size();

// A set of the table's labels: bit i for row i.
using OwnerLabelSet = std::uint32_t;
static_assert(kOwnerLabelCount <= 32);
inline constexpr OwnerLabelSet kAllOwnerLabels = (OwnerLabelSet{1} << kOwnerLabelCount) - 1;

// One value per row, in the table's order.
using OwnerValues = std::array<std::string, kOwnerLabelCount>;
using OwnerViews = std::array<std::string_view, kOwnerLabelCount>;

// The values of a process the OS knows.
OwnerValues ownerValues(const ProcessFacts& facts);

// The set a comma-separated list names ("" none); nothing for an unknown
// name or an empty one between commas.
std::optional<OwnerLabelSet> parseOwnerLabels(std::string_view list);
// The names of a set, in the table's order, joined by separator.
std::string ownerLabelNames(OwnerLabelSet labels, std::string_view separator = ",");
// The set that keys the usage counters by default on Linux or on Windows.
OwnerLabelSet defaultOwnerLabels(bool windows);

// a before b in the owners' order: numbers by value (none first), text as
// bytes.
int compareOwnerValue(std::size_t row, std::string_view a, std::string_view b);
