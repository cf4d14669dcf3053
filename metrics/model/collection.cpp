#include "collection.h"

#include <algorithm>
#include <functional>

std::size_t ProcessDirectory::indexOf(std::uint32_t pid) const {
    const auto at = std::lower_bound(entries_.begin(), entries_.end(), pid,
                                     [](const Entry& e, std::uint32_t p) { return e.pid < p; });
    return at != entries_.end() && at->pid == pid ? static_cast<std::size_t>(at - entries_.begin())
                                                  : entries_.size();
}

std::uint32_t ProcessDirectory::internUser(std::string_view user) {
    // From the newest: processes of one user tend to come together.
    for (std::size_t i = users_.size(); i-- > 0;) {
        if (users_[i] == user) {
            return static_cast<std::uint32_t>(i);
        }
    }
    users_.emplace_back(user);
    return static_cast<std::uint32_t>(users_.size() - 1);
}

ProcessPlacement ProcessDirectory::placementAt(std::uint32_t index) const {
    const Placement& p = placements_[index];
    const std::string_view text(placementText_);
    return {text.substr(p.begin, p.podUid), text.substr(p.begin + p.podUid, p.containerId),
            text.substr(p.begin + p.podUid + p.containerId, p.slurmJob)};
}

std::uint32_t ProcessDirectory::internPlacement(const ProcessPlacement& placement) {
    constexpr std::size_t kLongest = 255;
    const auto kept = [](std::string_view v) { return v.size() <= kLongest ? v : v.substr(0, 0); };
    const ProcessPlacement p{kept(placement.podUid), kept(placement.containerId),
                             kept(placement.slurmJob)};
    if (p == ProcessPlacement{}) {
        return 0;
    }
    const std::hash<std::string_view> hash;
    const std::size_t key =
        (hash(p.podUid) * 1000003U ^ hash(p.containerId)) * 1000003U ^ hash(p.slurmJob);
    const auto [first, last] = placementsByHash_.equal_range(key);
    for (auto at = first; at != last; ++at) {
        if (placementAt(at->second) == p) {
            return at->second;
        }
    }
    Placement added;
    added.begin = static_cast<std::uint32_t>(placementText_.size());
    added.podUid = static_cast<std::uint8_t>(p.podUid.size());
    added.containerId = static_cast<std::uint8_t>(p.containerId.size());
    added.slurmJob = static_cast<std::uint8_t>(p.slurmJob.size());
    placementText_.append(p.podUid).append(p.containerId).append(p.slurmJob);
    const auto index = static_cast<std::uint32_t>(placements_.size());
    placements_.push_back(added);
    placementsByHash_.emplace(key, index);
    return index;
}

void ProcessDirectory::setFacts(std::uint32_t pid, std::optional<std::uint32_t> session,
                                std::string_view user, std::string_view imageName,
                                const ProcessPlacement& placement) {
    const std::size_t i = indexOf(pid);
    if (i == entries_.size()) {
        return;
    }
    const std::uint32_t userIndex = internUser(user);
    const std::uint32_t placementIndex = internPlacement(placement);
    Entry& e = entries_[i];
    e.hasSession = session.has_value() ? 1U : 0U;
    e.session = session.value_or(0);
    e.user = userIndex & 0x7FFFFFFFU;
    e.placement = placementIndex;
    if (e.nameBegin == e.nameEnd) {
        e.nameBegin = static_cast<std::uint32_t>(names_.size());
        names_.append(imageName);
        e.nameEnd = static_cast<std::uint32_t>(names_.size());
    }
}

ProcessIdentity ProcessDirectory::identity(std::size_t index) const {
    const Entry& e = entries_[index];
    ProcessIdentity id;
    if (e.hasSession) {
        id.session = e.session;
    }
    id.user = users_[e.user];
    id.name = std::string_view(names_).substr(e.nameBegin, e.nameEnd - e.nameBegin);
    id.placement = placementAt(e.placement);
    return id;
}

ProcessIdentity ProcessDirectory::find(std::uint32_t pid) const {
    const std::size_t i = indexOf(pid);
    return i == entries_.size() ? ProcessIdentity{} : identity(i);
}

ProcessIdentity ProcessDirectory::Walk::find(std::uint32_t pid) {
    const std::vector<Entry>& entries = directory_.entries_;
    // Every entry before at_ is below the pid asked last.
    if (at_ > 0 && entries[at_ - 1].pid >= pid) {
        at_ = 0; // not ascending after all
    }
    while (at_ < entries.size() && entries[at_].pid < pid) {
        ++at_;
    }
    if (at_ == entries.size() || entries[at_].pid != pid) {
        return {};
    }
    return directory_.identity(at_);
}
