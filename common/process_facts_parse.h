// The OS facts of listed processes, interpreted: the parsers and the merges
// that turn what /proc or a process snapshot hands over into ProcessFacts.
// Platform-neutral, so every platform tests them with hand-made input; the
// reading itself is injected.
#pragma once

#include "process_facts.h"
#include "process_table.h"

#include <functional>
#include <optional>
#include <string_view>

// The real user ID in the text of /proc/PID/status: the first number of its
// "Uid:" line ("Uid:\treal\teffective\tsaved\tfilesystem"). Nothing when there
// is no such line or its first field is not a decimal 32-bit number.
std::optional<std::uint32_t> parseStatusRealUid(std::string_view status);

// The user shown for a Linux user ID: its account name as valid UTF-8, or the
// decimal ID when the ID has no name (or an empty one).
std::string linuxUserName(std::uint32_t uid, std::optional<std::string_view> accountName);

enum class ProcFile { stat, status, cgroup };

// Reads /proc/PID/FILE: its text, valid until the next call, or nothing when
// it cannot be read.
using ProcFileReader =
    std::function<std::optional<std::string_view>(std::uint32_t pid, ProcFile file)>;

// The user shown for a user ID, or for the processes of a session.
using UserOf = std::function<std::string(std::uint32_t id)>;

// Both hand found each known pid's facts in ascending pid, each pid once.
//
// Linux: for each distinct pid, its stat (session and short name), and when
// that parses, its status (real UID) and its cgroup (pod, container, Slurm
// job; see cgroup_labels.h). A pid whose stat cannot be read or parsed is
// left out; one whose status cannot be read or has no Uid line keeps its
// session and name with an empty user, one whose cgroup cannot be read has
// empty placement labels. userOf is asked once per distinct UID.
void factsFromProc(std::span<const std::uint32_t> pids, const ProcFileReader& read,
                   const UserOf& userOf, const ProcessFactsSink& found);

// Windows: each distinct pid found in one snapshot, with the user of its
// session. userOf is asked once per distinct session other than 0, whose
// services have an empty user.
void factsFromSnapshot(std::span<const std::uint32_t> pids, const ProcessTable& table,
                       const UserOf& userOf, const ProcessFactsSink& found);
