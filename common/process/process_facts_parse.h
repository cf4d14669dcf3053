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
#include <vector>

// The real user ID in the text of /proc/PID/status: the first number of its
// "Uid:" line ("Uid:\treal\teffective\tsaved\tfilesystem"). Nothing when there
// is no such line or its first field is not a decimal 32-bit number.
std::optional<std::uint32_t> parseStatusRealUid(std::string_view status);

// The user shown for a Linux user ID: its account name up to its first NUL
// (as the C string of getpwuid_r ends there), as valid UTF-8, or the decimal
// ID when the ID has no name (or an empty one). Every source of names goes
// through it: the passwd database and a passwd file alike. Control bytes are
// kept, as the label escaping takes care of them.
std::string linuxUserName(std::uint32_t uid, std::optional<std::string_view> accountName);

enum class ProcFile { stat, status, cgroup };

// What a read of /proc/PID/FILE gave: its text, valid until the next read;
// or none, either because the file is not there for this program (the
// process has ended, is in another pid namespace or hidden from it), or
// because the read failed for want of a resource (descriptors, memory) and
// may work later.
struct ProcRead {
    std::optional<std::string_view> text;
    bool failed = false;
};

using ProcFileReader = std::function<ProcRead(std::uint32_t pid, ProcFile file)>;

// Whether a call failed with errno error for want of a resource, so that it
// may work if tried again: out of descriptors (EMFILE, ENFILE), memory
// (ENOMEM, ENOBUFS), or interrupted (EAGAIN, EINTR). Any other error (not
// there, not allowed) would fail the same again.
bool transientError(int error);

// The user shown for a user ID, or for the processes of a session; nothing
// when it could not be looked up now (transientError), to be asked again.
using UserOf = std::function<std::optional<std::string>(std::uint32_t id)>;

// Both hand found each known pid's facts in ascending pid, each pid once,
// and return the pids whose facts could not be read now (ascending), to be
// asked again: they are neither handed to found nor unknown to the OS.
//
// Linux: for each distinct pid, its stat (session and short name), and when
// that parses, its status (real UID) and its cgroup (pod, container, Slurm
// job; see cgroup_labels.h). A pid whose stat is not there or does not parse
// is left out; one whose status has no Uid line keeps its session and name
// with an empty user, one whose cgroup is not there has empty placement
// labels. A failed read of any of the three, and a status gone after the
// stat (the process ended in between), make the pid one to ask again, so no
// process gets an owner from a read that did not happen. userOf is asked
// once per distinct UID.
std::vector<std::uint32_t> factsFromProc(std::span<const std::uint32_t> pids,
                                         const ProcFileReader& read, const UserOf& userOf,
                                         const ProcessFactsSink& found);

// --- Windows: who owns a process. ---

// A Windows account as LookupAccountSidW names it, UTF-8.
struct AccountName {
    std::string domain;
    std::string name;
};

// The text of a SID given in its binary form ("S-1-5-21-...-1001"), as
// ConvertSidToStringSidW writes it: the identifier authority in decimal below
// 2^32, else as 12 hex digits ("0x..."). Nothing when the bytes are not one whole SID
// (revision 1, at most 15 sub-authorities, exactly the bytes they need).
std::optional<std::string> sidText(std::string_view sid);

// The user shown for an account: "DOMAIN\name", or the name alone where the
// account has no domain (well-known accounts such as "Everyone"); the SID's
// text where the account has no name or could not be looked up; nothing when
// sid is not a SID.
std::optional<std::string> windowsUserName(std::string_view sid,
                                           const std::optional<AccountName>& account);

// What is read from Windows about processes' owners, injected.
struct WindowsOwners {
    // The binary SID of the user of pid's token, or nothing when the process
    // or its token cannot be opened (protected processes, access denied, the
    // process has ended).
    std::function<std::optional<std::string>(std::uint32_t pid)> tokenUser;
    // The account of a binary SID, or nothing when it cannot be looked up.
    std::function<std::optional<AccountName>(std::string_view sid)> account;
    // The user signed in to a session (empty when none is).
    UserOf sessionUser;
};

// Windows: each distinct pid found in one snapshot, with its session, image
// name and creation time, and the account of its token as windowsUserName
// shows it. Where the token cannot be read (or holds no SID), the user
// signed in to the process's session instead, or empty for session 0,
// whose services have none. owners.account is asked once per distinct SID,
// owners.sessionUser once per distinct session other than 0, and only for a
// process whose token cannot be read.
// An empty table is a snapshot that could not be taken (a running system
// always lists itself): every pid is then one to ask again.
std::vector<std::uint32_t> factsFromSnapshot(std::span<const std::uint32_t> pids,
                                             const ProcessTable& table, const WindowsOwners& owners,
                                             const ProcessFactsSink& found);
