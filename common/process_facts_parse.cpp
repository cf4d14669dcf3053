#include "process_facts_parse.h"

#include "cgroup_labels.h"
#include "text.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
#include <vector>

namespace {

// pids sorted, each once: pids themselves when they already are, else a
// sorted copy in storage.
std::span<const std::uint32_t> distinct(std::span<const std::uint32_t> pids,
                                        std::vector<std::uint32_t>& storage) {
    if (std::adjacent_find(pids.begin(), pids.end(), std::greater_equal<>()) == pids.end()) {
        return pids;
    }
    storage.assign(pids.begin(), pids.end());
    std::sort(storage.begin(), storage.end());
    storage.erase(std::unique(storage.begin(), storage.end()), storage.end());
    return storage;
}

// The user of id, from cache or asked once.
const std::string& cachedUser(std::map<std::uint32_t, std::string>& cache, std::uint32_t id,
                              const UserOf& userOf) {
    const auto found = cache.find(id);
    if (found != cache.end()) {
        return found->second;
    }
    return cache.emplace(id, userOf(id)).first->second;
}

} // namespace

std::optional<std::uint32_t> parseStatusRealUid(std::string_view status) {
    constexpr std::string_view key = "Uid:";
    std::size_t at = 0;
    while (status.substr(at, key.size()) != key) {
        at = status.find('\n', at);
        if (at == std::string_view::npos) {
            return std::nullopt;
        }
        ++at;
    }
    at += key.size();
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
    if (accountName && !accountName->empty()) {
        std::string name;
        appendValidUtf8(name, *accountName);
        return name;
    }
    return std::to_string(uid);
}

void factsFromProc(std::span<const std::uint32_t> pids, const ProcFileReader& read,
                   const UserOf& userOf, const ProcessFactsSink& found) {
    std::vector<std::uint32_t> storage;
    std::map<std::uint32_t, std::string> users;
    ProcessFacts facts; // one for all, so that its strings keep their room
    for (const std::uint32_t pid : distinct(pids, storage)) {
        const auto statText = read(pid, ProcFile::stat);
        if (!statText) {
            continue;
        }
        const auto stat = parseProcStat(*statText);
        if (!stat) {
            continue;
        }
        facts.sessionId = stat->sessionId;
        facts.startTime = parseProcStatStartTime(*statText).value_or(0);
        facts.imageName.clear();
        appendValidUtf8(facts.imageName, stat->name);
        facts.user.clear();
        if (const auto statusText = read(pid, ProcFile::status)) {
            if (const auto uid = parseStatusRealUid(*statusText)) {
                facts.user = cachedUser(users, *uid, userOf);
            }
        }
        CgroupLabels placement;
        if (const auto cgroupText = read(pid, ProcFile::cgroup)) {
            placement = cgroupLabels(*cgroupText);
        }
        facts.podUid = std::move(placement.podUid);
        facts.containerId = std::move(placement.containerId);
        facts.slurmJob = std::move(placement.slurmJob);
        found(pid, facts);
    }
}

void factsFromSnapshot(std::span<const std::uint32_t> pids, const ProcessTable& table,
                       const UserOf& userOf, const ProcessFactsSink& found) {
    std::vector<std::uint32_t> storage;
    std::map<std::uint32_t, std::string> users{{0, std::string()}};
    ProcessFacts facts;
    for (const std::uint32_t pid : distinct(pids, storage)) {
        const auto process = table.find(static_cast<std::int32_t>(pid));
        if (process == table.end()) {
            continue;
        }
        facts.sessionId = process->second.sessionId;
        facts.user = cachedUser(users, process->second.sessionId, userOf);
        facts.imageName.clear();
        appendUtf8(facts.imageName, process->second.imageName);
        found(pid, facts);
    }
}
