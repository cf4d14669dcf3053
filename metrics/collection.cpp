#include "collection.h"

#include <algorithm>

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

void ProcessDirectory::setFacts(std::uint32_t pid, std::optional<std::uint32_t> session,
                                std::string_view user, std::string_view imageName) {
    const std::size_t i = indexOf(pid);
    if (i == entries_.size()) {
        return;
    }
    const std::uint32_t userIndex = internUser(user);
    Entry& e = entries_[i];
    e.hasSession = session.has_value();
    e.session = session.value_or(0);
    e.user = userIndex;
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
