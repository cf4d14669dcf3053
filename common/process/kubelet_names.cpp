/*
 * Parses the kubelet's folder and link names and answers which namespace, pod and container a pod
 * UID and container ID stand for. podFolderName and containerLinkName split single names into
 * views, KubeletNames copies the parts into a map by UID and a vector sorted by ID, and
 * KubeletNamesCache decides when to list the folders again. A lookup goes through
 * KubeletNamesCache::find, which may call read to refill both tables and then asks
 * KubeletNames::find.
 */
#include "kubelet_names.h"

#include <algorithm>
#include <array>

namespace {

bool isHex(std::string_view text) {
    // True for an empty text as well; containerLinkName checks the ID's length before it asks.
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A Kubernetes name: lowercase letters, digits, "-" and "." (pods), never
// empty, never "_".
bool isName(std::string_view text) {
    // 253 is the longest DNS subdomain name, the limit Kubernetes sets for pod names.
    return !text.empty() && text.size() <= 253 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
}

// The three parts of a name split at its two "_"; nothing for another count.
std::optional<std::array<std::string_view, 3>> threeParts(std::string_view name) {
    const std::size_t first = name.find('_');
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t second = name.find('_', first + 1);
    if (second == std::string_view::npos || name.find('_', second + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    return std::array<std::string_view, 3>{
        name.substr(0, first), name.substr(first + 1, second - first - 1), name.substr(second + 1)};
}

constexpr std::size_t kShortestId = 6;
constexpr std::size_t kIdLength = 64;

} // namespace

std::optional<PodFolderName> podFolderName(std::string_view name) {
    const auto parts = threeParts(name);
    // The UID is checked only as a name, so one without dashes is accepted too. The views returned
    // point into name and last only as long as its text.
    if (!parts || !isName((*parts)[0]) || !isName((*parts)[1]) || !isName((*parts)[2])) {
        return std::nullopt;
    }
    return PodFolderName{(*parts)[0], (*parts)[1], (*parts)[2]};
}

std::optional<ContainerLinkName> containerLinkName(std::string_view name) {
    constexpr std::string_view kSuffix = ".log";
    if (!name.ends_with(kSuffix)) {
        return std::nullopt;
    }
    name.remove_suffix(kSuffix.size());
    const auto parts = threeParts(name);
    if (!parts) {
        return std::nullopt;
    }
    const std::string_view last = (*parts)[2];
    // Container names may hold "-" but a hex ID cannot, so the last one is the border:
    // "web-1_shop_side-car-0123abcdef.log" gives pod "web-1", namespace "shop", container
    // "side-car" and ID "0123abcdef".
    const std::size_t dash = last.rfind('-');
    if (dash == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view container = last.substr(0, dash);
    const std::string_view id = last.substr(dash + 1);
    if (!isName((*parts)[0]) || !isName((*parts)[1]) || !isName(container) ||
        id.size() < kShortestId || id.size() > kIdLength || !isHex(id)) {
        return std::nullopt;
    }
    return ContainerLinkName{(*parts)[0], (*parts)[1], container, id};
}

std::string_view bareContainerId(std::string_view containerId) {
    const std::size_t scheme = containerId.find("://");
    return scheme == std::string_view::npos ? containerId : containerId.substr(scheme + 3);
}

void KubeletNames::setPods(std::span<const std::string> folderNames) {
    pods_.clear();
    for (const std::string& name : folderNames) {
        if (const auto pod = podFolderName(name)) {
            // The parts are copied because the caller's list may be gone before the next lookup;
            // of two folders with the same UID the later one stays.
            pods_[std::string(pod->uid)] =
                Pod{std::string(pod->podNamespace), std::string(pod->pod)};
        }
    }
}

void KubeletNames::setContainers(std::span<const std::string> linkNames) {
    containers_.clear();
    for (const std::string& name : linkNames) {
        if (const auto link = containerLinkName(name)) {
            containers_.push_back(Container{std::string(link->id), std::string(link->container)});
        }
    }
    // container() searches by halves, so the vector must be in ID order before any lookup.
    std::sort(containers_.begin(), containers_.end(),
              [](const Container& a, const Container& b) { return a.id < b.id; });
}

// The link whose ID is the container's, or its start where the link's name
// was cut: the greatest ID not above the container's, if a prefix of it.
const KubeletNames::Container* KubeletNames::container(std::string_view containerId) const {
    const std::string_view id = bareContainerId(containerId);
    // Every link ID kept has at least six digits, so a shorter ID, or an empty one, cannot start
    // with any of them.
    if (id.size() < kShortestId) {
        return nullptr;
    }
    // A prefix sorts before the longer ID. With links "0a1b2c" and "0a1b2d", an ID starting
    // "0a1b2c99" gets "0a1b2d" from upper_bound, and the step back lands on "0a1b2c", its prefix.
    // The pointer returned holds until setContainers runs again.
    auto at = std::upper_bound(containers_.begin(), containers_.end(), id,
                               [](std::string_view v, const Container& c) { return v < c.id; });
    if (at == containers_.begin()) {
        return nullptr;
    }
    --at;
    return id.starts_with(at->id) ? &*at : nullptr;
}

bool KubeletNames::knowsContainer(std::string_view containerId) const {
    return container(containerId) != nullptr;
}

KubeletPlacement KubeletNames::find(std::string_view podUid, std::string_view containerId) const {
    KubeletPlacement placement;
    if (const auto pod = pods_.find(std::string(podUid)); !podUid.empty() && pod != pods_.end()) {
        placement.podNamespace = pod->second.podNamespace;
        placement.pod = pod->second.pod;
    }
    // A container's name is given only together with its pod's; with the pod unknown the whole
    // placement stays empty.
    if (const Container* c = container(containerId); c != nullptr && !placement.pod.empty()) {
        placement.container = c->container;
    }
    return placement;
}

KubeletNamesCache::KubeletNamesCache(std::string root, FolderLister list,
                                     std::function<void(const std::string&)> warn)
    : root_(std::move(root)), list_(std::move(list)), warn_(std::move(warn)) {
    // The folders appended later start with "/", so "/host/" becomes "/host" and then
    // "/host/var/log/pods".
    while (!root_.empty() && root_.back() == '/') {
        root_.pop_back(); // "/" and "" are the local root
    }
}

void KubeletNamesCache::read(Clock::time_point now) {
    // Set before the listing, so a failed read also uses up the interval and a missing folder is
    // not tried again on each lookup.
    readAt_ = now;
    std::string problems;
    const auto listed = [&](const std::string& folder) {
        std::string error;
        const std::string path = root_ + folder;
        auto names = list_(path, kMostEntries, error);
        if (!names) {
            problems += (problems.empty() ? "" : "; ") + path + ": " + error;
            // The empty list clears that folder's old names, while the other folder is still read
            // and used.
            return std::vector<std::string>();
        }
        return std::move(*names);
    };
    names_.setPods(listed("/var/log/pods"));
    names_.setContainers(listed("/var/log/containers"));
    if (!problems.empty() && !warned_ && warn_) {
        warn_("cannot read the kubelet's log folders, pods and containers go without names: " +
              problems);
    }
    // A read without problems arms the warning again: failed, failed, good, failed warns at the
    // first and the fourth.
    warned_ = !problems.empty();
}

KubeletPlacement KubeletNamesCache::find(std::string_view podUid, std::string_view containerId,
                                         Clock::time_point now) {
    if (podUid.empty()) {
        return {};
    }
    // An empty container ID does not count as unknown, or processes without one would cause a read
    // at every interval.
    const bool unknown =
        !names_.knowsPod(podUid) || (!containerId.empty() && !names_.knowsContainer(containerId));
    // After a read at 0 s, an unknown ID at 4 s is answered from the names at hand, and one at 10
    // s causes a new read.
    if (unknown && (!readAt_ || now - *readAt_ >= kRereadInterval)) {
        read(now);
    }
    return names_.find(podUid, containerId);
}
