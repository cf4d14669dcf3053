// Pods' and containers' names on a Kubernetes node, without the API server:
// the kubelet keeps a folder per pod, /var/log/pods/<namespace>_<pod>_<uid>/,
// and a link per container, /var/log/containers/<pod>_<namespace>_<container>-
// <container id>.log (Kubernetes names hold no "_"). Interpreting the names
// is platform-neutral and tested with hand-made lists; reading the folders is
// the platform's (kubelet_folders.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// What the kubelet's names give a process, each empty when unknown.
struct KubeletPlacement {
    std::string podNamespace;
    std::string pod;
    std::string container;

    bool operator==(const KubeletPlacement&) const = default;
};

// "<namespace>_<pod>_<uid>": the three, or nothing for another shape.
struct PodFolderName {
    std::string_view podNamespace;
    std::string_view pod;
    std::string_view uid;
};
std::optional<PodFolderName> podFolderName(std::string_view name);

// "<pod>_<namespace>_<container>-<id>.log", the last "-" before the ID (the
// kubelet cuts long names, so the ID may be cut short: at least 6 hex
// digits). Nothing for another shape.
struct ContainerLinkName {
    std::string_view pod;
    std::string_view podNamespace;
    std::string_view container;
    std::string_view id;
};
std::optional<ContainerLinkName> containerLinkName(std::string_view name);

// The 64-hex container ID of a container_id label ("containerd://ID",
// "cri-o://ID", "docker://ID" or the bare ID).
std::string_view bareContainerId(std::string_view containerId);

// The names of the two folders, and what a process's pod UID and container
// ID name from them.
class KubeletNames {
  public:
    // The entries of /var/log/pods and /var/log/containers; other shapes
    // are ignored.
    void setPods(std::span<const std::string> folderNames);
    void setContainers(std::span<const std::string> linkNames);

    bool knowsPod(std::string_view uid) const { return pods_.contains(std::string(uid)); }
    bool knowsContainer(std::string_view containerId) const;
    KubeletPlacement find(std::string_view podUid, std::string_view containerId) const;

  private:
    struct Pod {
        std::string podNamespace;
        std::string pod;
    };
    struct Container {
        std::string id; // as the link names it, maybe cut short
        std::string container;
    };
    const Container* container(std::string_view containerId) const;

    std::unordered_map<std::string, Pod> pods_; // by UID
    std::vector<Container> containers_;         // sorted by id
};

// A folder's entry names, at most `most`; nothing when it cannot be listed
// (error says why).
using FolderLister = std::function<std::optional<std::vector<std::string>>(
    const std::string& path, std::size_t most, std::string& error)>;

// KubeletNames kept for a node's root: the folders read again only when a
// pod UID or container ID unknown to them appears, and then at most once
// per interval; a folder missing or unreadable gives empty names and one
// warning (again only after it was read once more).
class KubeletNamesCache {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kRereadInterval{10};
    static constexpr std::size_t kMostEntries = 100'000;

    KubeletNamesCache(std::string root, FolderLister list,
                      std::function<void(const std::string&)> warn);

    KubeletPlacement find(std::string_view podUid, std::string_view containerId,
                          Clock::time_point now);

  private:
    void read(Clock::time_point now);

    std::string root_;
    FolderLister list_;
    std::function<void(const std::string&)> warn_;
    KubeletNames names_;
    std::optional<Clock::time_point> readAt_;
    bool warned_ = false;
};
