#include "collection.h"

#include <algorithm>
#include <functional>

std::size_t ProcessDirectory::indexOf(std::uint32_t pid) const {
    const auto at = std::lower_bound(entries_.begin(), entries_.end(), pid,
                                     [](const Entry& e, std::uint32_t p) { return e.pid < p; });
    return at != entries_.end() && at->pid == pid ? static_cast<std::size_t>(at - entries_.begin())
                                                  : entries_.size();
}

std::uint32_t ProcessDirectory::internOwner(OwnerValues owner) {
    constexpr std::size_t kLongest = 255;
    for (std::size_t i = 0; i < kOwnerLabelCount; ++i) {
        if (!kOwnerLabels[i].writtenEmpty && owner[i].size() > kLongest) {
            owner[i].clear();
        }
    }
    if (owner == OwnerValues{}) {
        return 0;
    }
    const std::hash<std::string_view> hash;
    std::size_t key = 0;
    for (const std::string& value : owner) {
        key = key * 1000003U ^ hash(value);
    }
    const auto [first, last] = ownersByHash_.equal_range(key);
    for (auto at = first; at != last; ++at) {
        if (owners_[at->second] == owner) {
            return at->second;
        }
    }
    const auto index = static_cast<std::uint32_t>(owners_.size());
    owners_.push_back(std::move(owner));
    ownersByHash_.emplace(key, index);
    return index;
}

void ProcessDirectory::setFacts(std::uint32_t pid, const OwnerValues& owner,
                                std::string_view imageName) {
    const std::size_t i = indexOf(pid);
    if (i == entries_.size()) {
        return;
    }
    const std::uint32_t ownerIndex = internOwner(owner);
    Entry& e = entries_[i];
    e.owner = ownerIndex;
    if (e.nameBegin == e.nameEnd) {
        e.nameBegin = static_cast<std::uint32_t>(names_.size());
        names_.append(imageName);
        e.nameEnd = static_cast<std::uint32_t>(names_.size());
    }
}

ProcessIdentity ProcessDirectory::identity(std::size_t index) const {
    const Entry& e = entries_[index];
    ProcessIdentity id;
    id.name = std::string_view(names_).substr(e.nameBegin, e.nameEnd - e.nameBegin);
    const OwnerValues& owner = owners_[e.owner];
    for (std::size_t i = 0; i < kOwnerLabelCount; ++i) {
        id.owner[i] = owner[i];
    }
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
