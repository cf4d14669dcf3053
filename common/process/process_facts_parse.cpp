/*
 * Turns the raw text of /proc files, or a process snapshot, into one ProcessFacts per pid and
 * hands each to the caller's sink. Both entry points walk the pids through distinct(), so output
 * is ascending and free of duplicates, and return the pids to ask again. On the /proc path stat
 * decides whether a pid is known, status gives the user and cgroup the placement; on the snapshot
 * path the token's SID gives the user, with the session's user as fallback. Caches are locals of
 * one call, so nothing is remembered between calls. A single ProcessFacts is reused for all pids,
 * so each field must be set again on every pass.
 */
#include "process_facts_parse.h"

#include "cgroup_labels.h"
#include "proc_stat.h"
#include "text.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <functional>
#include <map>
#include <vector>

namespace {

// pids sorted, each once: pids themselves when they already are, else a
// sorted copy in storage.
std::span<const std::uint32_t> distinct(std::span<const std::uint32_t> pids,
                                        std::vector<std::uint32_t>& storage) {
    // greater_equal finds a neighbour that is not strictly larger, so {3, 7, 9} is returned as it
    // is, while {3, 3} and {7, 3} go through the copy. The returned span may point into storage,
    // which must outlive it.
    if (std::adjacent_find(pids.begin(), pids.end(), std::greater_equal<>()) == pids.end()) {
        return pids;
    }
    storage.assign(pids.begin(), pids.end());
    std::sort(storage.begin(), storage.end());
    storage.erase(std::unique(storage.begin(), storage.end()), storage.end());
    return storage;
}

// The user of id, from cache or asked once; null when it could not be
// looked up (asked again on the next call).
const std::string* cachedUser(std::map<std::uint32_t, std::string>& cache, std::uint32_t id,
                              const UserOf& userOf) {
    const auto found = cache.find(id);
    if (found != cache.end()) {
        return &found->second;
    }
    std::optional<std::string> user = userOf(id);
    if (!user) {
        return nullptr;
    }
    // The pointer stays valid while later users are added, as std::map never moves its elements.
    return &cache.emplace(id, std::move(*user)).first->second;
}

} // namespace

// An error of 0 gives false, so a read that returned no bytes without an error counts as not
// there.
bool transientError(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS ||
           error == EAGAIN || error == EINTR;
}

std::optional<std::uint32_t> parseStatusRealUid(std::string_view status) {
    constexpr std::string_view key = "Uid:";
    std::size_t at = 0;
    // Compares at line starts only, so "Uid:" in the middle of a line is not taken. After the
    // increment at is at most status.size(), which substr still accepts.
    while (status.substr(at, key.size()) != key) {
        at = status.find('\n', at);
        if (at == std::string_view::npos) {
            return std::nullopt;
        }
        ++at;
    }
    at += key.size();
    // from_chars does not skip blanks itself. A newline is not skipped, so an empty Uid line
    // cannot take its number from the next line.
    while (at < status.size() && (status[at] == '\t' || status[at] == ' ')) {
        ++at;
    }
    const char* first = status.data() + at;
    const char* last = status.data() + status.size();
    std::uint32_t uid = 0;
    auto [end, ec] = std::from_chars(first, last, uid);
    // The number must end at a field or line end: "12x" or a digit run past
    // 32 bits is no UID.
    if (ec != std::errc() || (end != last && *end != '\t' && *end != ' ' && *end != '\n')) {
        return std::nullopt;
    }
    return uid;
}

std::string linuxUserName(std::uint32_t uid, std::optional<std::string_view> accountName) {
    // Without a NUL, find gives npos and substr keeps the whole name.
    const std::string_view account =
        accountName ? accountName->substr(0, accountName->find('\0')) : std::string_view();
    if (!account.empty()) {
        std::string name;
        appendValidUtf8(name, account);
        return name;
    }
    return std::to_string(uid);
}

std::vector<std::uint32_t> factsFromProc(std::span<const std::uint32_t> pids,
                                         const ProcFileReader& read, const UserOf& userOf,
                                         const ProcessFactsSink& found) {
    std::vector<std::uint32_t> storage;
    std::vector<std::uint32_t> again;
    std::map<std::uint32_t, std::string> users;
    ProcessFacts facts; // one for all, so that its strings keep their room
    for (const std::uint32_t pid : distinct(pids, storage)) {
        // The text is valid only until the next read, so session, start time and name are all
        // taken from it before status is read.
        const ProcRead statRead = read(pid, ProcFile::stat);
        if (statRead.failed) {
            again.push_back(pid);
            continue;
        }
        if (!statRead.text) {
            continue;
        }
        const auto stat = parseProcStat(*statRead.text);
        if (!stat) {
            continue;
        }
        facts.sessionId = stat->sessionId;
        facts.startTime = parseProcStatStartTime(*statRead.text).value_or(0);
        facts.imageName.clear();
        appendValidUtf8(facts.imageName, stat->name);
        // Cleared here because a status without a Uid line skips the assignment below, and the
        // previous pid's user would remain.
        facts.user.clear();
        const ProcRead statusRead = read(pid, ProcFile::status);
        if (!statusRead.text) {
            again.push_back(pid); // failed, or the process ended after its stat
            continue;
        }
        if (const auto uid = parseStatusRealUid(*statusRead.text)) {
            const std::string* user = cachedUser(users, *uid, userOf);
            if (user == nullptr) {
                again.push_back(pid); // the name could not be looked up now
                continue;
            }
            facts.user = *user;
        }
        // Fresh for each pid: when there is no cgroup text, the moves below empty the labels left
        // by the previous pid.
        CgroupLabels placement;
        const ProcRead cgroupRead = read(pid, ProcFile::cgroup);
        if (cgroupRead.failed) {
            again.push_back(pid);
            continue;
        }
        if (cgroupRead.text) {
            placement = cgroupLabels(*cgroupRead.text);
        }
        facts.podUid = std::move(placement.podUid);
        facts.containerId = std::move(placement.containerId);
        facts.slurmJob = std::move(placement.slurmJob);
        found(pid, facts);
    }
    return again;
}

std::optional<std::string> sidText(std::string_view sid) {
    // Revision, sub-authority count, a 48-bit big-endian authority, then the
    // sub-authorities, 32-bit little-endian.
    constexpr std::size_t kHead = 8;
    constexpr std::uint8_t kMaxSubAuthorities = 15;
    if (sid.size() < kHead) {
        return std::nullopt;
    }
    const auto byte = [sid](std::size_t at) {
        // Through unsigned char, as a plain char may be signed and 0xFF would then widen to a huge
        // value.
        return static_cast<std::uint64_t>(static_cast<unsigned char>(sid[at]));
    };
    const std::uint64_t count = byte(1);
    // The exact size keeps every byte() below in range: a count of 5 needs 8 + 4 * 5 = 28 bytes.
    if (byte(0) != 1 || count > kMaxSubAuthorities || sid.size() != kHead + 4 * count) {
        return std::nullopt;
    }
    std::uint64_t authority = 0;
    // Most significant byte first: 00 00 00 00 00 05 gives 5, hence "S-1-5".
    for (std::size_t i = 2; i < kHead; ++i) {
        authority = authority << 8 | byte(i);
    }
    // The longest text is "0x", 12 digits for 48 bits and the NUL, 15 bytes in all.
    char buffer[24];
    std::string text = "S-1-";
    if (authority >> 32 != 0) {
        const int length = std::snprintf(buffer, sizeof buffer, "0x%012llx",
                                         static_cast<unsigned long long>(authority));
        text.append(buffer, static_cast<std::size_t>(length));
    } else {
        text += std::to_string(authority);
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = kHead + 4 * i;
        // Least significant byte first: 15 00 00 00 in hex gives 21, hence "-21".
        const std::uint64_t sub =
            byte(at) | byte(at + 1) << 8 | byte(at + 2) << 16 | byte(at + 3) << 24;
        text += '-';
        text += std::to_string(sub);
    }
    return text;
}

std::optional<std::string> windowsUserName(std::string_view sid,
                                           const std::optional<AccountName>& account) {
    // Made before the account is looked at, since it both checks the SID and serves as the
    // fallback name.
    std::optional<std::string> text = sidText(sid);
    if (!text || !account || account->name.empty()) {
        return text;
    }
    std::string user;
    if (!account->domain.empty()) {
        appendValidUtf8(user, account->domain);
        user += '\\';
    }
    appendValidUtf8(user, account->name);
    return user;
}

std::vector<std::uint32_t> factsFromSnapshot(std::span<const std::uint32_t> pids,
                                             const ProcessTable& table, const WindowsOwners& owners,
                                             const ProcessFactsSink& found) {
    std::vector<std::uint32_t> storage;
    if (table.empty()) {
        const std::span<const std::uint32_t> all = distinct(pids, storage);
        return {all.begin(), all.end()};
    }
    // Session 0 is seeded with an empty user, so cachedUser finds it and sessionUser is not called
    // for it.
    std::map<std::uint32_t, std::string> sessionUsers{{0, std::string()}};
    std::map<std::string, std::optional<std::string>, std::less<>> accounts; // by binary SID
    ProcessFacts facts;
    for (const std::uint32_t pid : distinct(pids, storage)) {
        const auto process = table.find(static_cast<std::int32_t>(pid));
        if (process == table.end()) {
            continue;
        }
        const ProcessEntry& entry = process->second;
        facts.sessionId = entry.sessionId;
        facts.startTime = entry.createTime;
        facts.imageName.clear();
        appendUtf8(facts.imageName, entry.imageName);
        const std::optional<std::string> sid = owners.tokenUser(pid);
        const std::optional<std::string>* user = nullptr;
        if (sid) {
            auto known = accounts.find(*sid);
            if (known == accounts.end()) {
                std::optional<std::string> name;
                if (sidText(*sid)) { // no lookup for what is not a SID
                    name = windowsUserName(*sid, owners.account(*sid));
                }
                // Stored whatever the outcome: the SID's text when the account was not found, or
                // nothing for bytes that are no SID, so later processes with the same bytes cost
                // no second lookup.
                known = accounts.emplace(*sid, std::move(name)).first;
            }
            user = &known->second;
        }
        if (user != nullptr && *user) {
            facts.user = **user;
        } else {
            // Reached without a token user or with one that is no SID. A null result leaves the
            // user empty, and the pid is still handed over.
            const std::string* signedIn =
                cachedUser(sessionUsers, entry.sessionId, owners.sessionUser);
            facts.user = signedIn != nullptr ? *signedIn : std::string();
        }
        found(pid, facts);
    }
    // With a table at hand a pid is either found or unknown, so none is left to ask again.
    return {};
}
