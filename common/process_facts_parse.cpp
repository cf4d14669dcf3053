#include "process_facts_parse.h"

#include "text.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace {

// pids sorted, each once.
std::vector<std::uint32_t> distinct(std::span<const std::uint32_t> pids) {
    std::vector<std::uint32_t> out(pids.begin(), pids.end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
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

std::string validUtf8(std::string_view bytes) {
    if (std::all_of(bytes.begin(), bytes.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return std::string(bytes);
    }
    std::string out;
    appendUtf8(out, decodeUtf8(bytes));
    return out;
}

std::string linuxUserName(std::uint32_t uid, std::optional<std::string_view> accountName) {
    if (accountName && !accountName->empty()) {
        return validUtf8(*accountName);
    }
    return std::to_string(uid);
}

std::map<std::uint32_t, ProcessFacts> factsFromProc(std::span<const std::uint32_t> pids,
                                                    const ProcFileReader& read,
                                                    const UserOf& userOf) {
    std::map<std::uint32_t, ProcessFacts> facts;
    std::map<std::uint32_t, std::string> users;
    for (const std::uint32_t pid : distinct(pids)) {
        const auto statText = read(pid, ProcFile::stat);
        if (!statText) {
            continue;
        }
        const auto stat = parseProcStat(*statText);
        if (!stat) {
            continue;
        }
        ProcessFacts entry{stat->sessionId, {}, validUtf8(stat->name)};
        if (const auto statusText = read(pid, ProcFile::status)) {
            if (const auto uid = parseStatusRealUid(*statusText)) {
                entry.user = cachedUser(users, *uid, userOf);
            }
        }
        facts.emplace_hint(facts.end(), pid, std::move(entry));
    }
    return facts;
}

std::map<std::uint32_t, ProcessFacts> factsFromSnapshot(std::span<const std::uint32_t> pids,
                                                        const ProcessTable& table,
                                                        const UserOf& userOf) {
    std::map<std::uint32_t, ProcessFacts> facts;
    std::map<std::uint32_t, std::string> users{{0, std::string()}};
    for (const std::uint32_t pid : distinct(pids)) {
        const auto found = table.find(static_cast<std::int32_t>(pid));
        if (found == table.end()) {
            continue;
        }
        ProcessFacts entry{
            found->second.sessionId, cachedUser(users, found->second.sessionId, userOf), {}};
        appendUtf8(entry.imageName, found->second.imageName);
        facts.emplace_hint(facts.end(), pid, std::move(entry));
    }
    return facts;
}
