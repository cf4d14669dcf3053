/*
 * Reads the text of a process's cgroup file and works out the pod, container and Slurm job it
 * belongs to. cgroupLabels chooses the line to go by: eachLine cuts the text into lines, and
 * labelsOfPath walks one path from its root to its leaf. For each component the walk asks podOf,
 * containerOf and jobOf, which judge it by its own text and, for bare IDs and jobs, by what stands
 * right above it. The helpers pass views into the caller's text, and the labels hold copies, so a
 * result outlives that text.
 */
#include "cgroup_labels.h"

#include <algorithm>
#include <optional>

namespace {

constexpr std::size_t kIdLength = 64;
// 32 hex digits and four separators: 8+1+4+1+4+1+4+1+12 = 36, which puts the separators at offsets
// 8, 13, 18 and 23.
constexpr std::size_t kUidLength = 36;

bool isLowerHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool isContainerId(std::string_view text) {
    return text.size() == kIdLength && std::all_of(text.begin(), text.end(), isLowerHex);
}

bool isDecimal(std::string_view text) {
    // all_of is true for an empty range, so emptiness is refused on its own; slurmJobOf relies on
    // that before it calls front().
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// text as a pod UID with dashes, where it is one with '_' or '-' between its
// groups.
std::optional<std::string> podUid(std::string_view text) {
    if (text.size() != kUidLength) {
        return std::nullopt;
    }
    std::string uid(text);
    for (std::size_t i = 0; i < uid.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (uid[i] != '_' && uid[i] != '-') {
                return std::nullopt;
            }
            // systemd reads "-" in a slice name as nesting, so its paths carry the UID with "_";
            // both spellings end up as the same label.
            uid[i] = '-';
        } else if (!isLowerHex(uid[i])) {
            return std::nullopt;
        }
    }
    return uid;
}

// The pod a component names: "pod<UID>" (cgroupfs) or
// "[ROOT-]kubepods[-QOS]-pod<UID_>.slice" (systemd).
std::optional<std::string> podOf(std::string_view c) {
    if (c.starts_with("pod")) {
        return podUid(c.substr(3));
    }
    constexpr std::string_view slice = ".slice";
    // The length test keeps c.size() - kUidLength below from wrapping around: at least 6 + 36 = 42
    // characters, so 36 are left once ".slice" is gone.
    if (!c.ends_with(slice) || c.size() < slice.size() + kUidLength) {
        return std::nullopt;
    }
    c.remove_suffix(slice.size());
    const std::string_view uid = c.substr(c.size() - kUidLength);
    c.remove_suffix(kUidLength);
    if (!c.ends_with("-pod")) {
        return std::nullopt;
    }
    c.remove_suffix(4);
    // At most one QoS part is taken off, and a name without one passes too.
    // "kubelet-kubepods-burstable-pod<UID>.slice" is by now "kubelet-kubepods-burstable" and
    // becomes "kubelet-kubepods", which the test below accepts by its "-kubepods" end.
    for (const std::string_view qos : {"-burstable", "-besteffort"}) {
        if (c.ends_with(qos)) {
            c.remove_suffix(qos.size());
            break;
        }
    }
    if (c != "kubepods" && !c.ends_with("-kubepods")) {
        return std::nullopt;
    }
    return podUid(uid);
}

// The container a component names with its runtime, as kube-state-metrics
// writes it.
std::optional<std::string> namedContainer(std::string_view c) {
    struct Form {
        std::string_view prefix;
        std::string_view suffix;
        std::string_view scheme;
    };
    static constexpr Form kForms[] = {
        {"cri-containerd-", ".scope", "containerd://"},
        {"crio-", ".scope", "cri-o://"},
        {"crio-", "", "cri-o://"}, // CRI-O with the cgroupfs driver
        {"docker-", ".scope", "docker://"},
    };
    for (const Form& f : kForms) {
        // The exact length comes first: it keeps prefix, ID and suffix from overlapping and tells
        // the two "crio-" forms apart, 5 + 64 = 69 characters against 75 with ".scope".
        if (c.size() == f.prefix.size() + kIdLength + f.suffix.size() && c.starts_with(f.prefix) &&
            c.ends_with(f.suffix) && isContainerId(c.substr(f.prefix.size(), kIdLength))) {
            std::string id(f.scheme);
            id.append(c.substr(f.prefix.size(), kIdLength));
            return id;
        }
    }
    return std::nullopt;
}

// "job_N" with N a Slurm job ID.
std::optional<std::string_view> slurmJobOf(std::string_view c) {
    constexpr std::string_view key = "job_";
    if (!c.starts_with(key)) {
        return std::nullopt;
    }
    const std::string_view n = c.substr(key.size());
    // Ten-digit numbers compare as text just as they do by value, so no conversion can overflow:
    // "4294967295" passes, "4294967296" does not. Refusing a leading zero also refuses job 0.
    if (!isDecimal(n) || n.front() == '0' || n.size() > 10 ||
        (n.size() == 10 && n > std::string_view("4294967295"))) {
        return std::nullopt;
    }
    return n;
}

bool isSlurmUid(std::string_view c) {
    return c.starts_with("uid_") && isDecimal(c.substr(4));
}

// The container component c names, given the one above it and whether that
// one is a pod.
std::optional<std::string> containerOf(std::string_view c, std::string_view above, bool belowPod) {
    if (auto id = namedContainer(c)) {
        return id;
    }
    if (!isContainerId(c)) {
        return std::nullopt;
    }
    if (belowPod) {
        return std::string(c);
    }
    // A bare ID says nothing about its runtime, so it counts only right below a pod or a "docker"
    // component; anywhere else 64 hex digits give no label.
    if (above == "docker") {
        return "docker://" + std::string(c);
    }
    return std::nullopt;
}

// The Slurm job component c names, given the two above it.
std::optional<std::string_view> jobOf(std::string_view c, std::string_view above1,
                                      std::string_view above2) {
    // Matches "slurmstepd.scope/job_42" as well as "slurm/uid_1000/job_42"; the prefix test on
    // above2 also lets through names that go on after "slurm".
    const bool inSlurm =
        above1 == "slurmstepd.scope" || (isSlurmUid(above1) && above2.starts_with("slurm"));
    return inSlurm ? slurmJobOf(c) : std::nullopt;
}

CgroupLabels labelsOfPath(std::string_view path) {
    CgroupLabels labels;
    std::string_view above2; // the two components above c
    std::string_view above1;
    bool belowPod = false; // above1 is a pod
    bool inPod = false;    // a pod was found above c
    std::size_t start = 0;
    // start ends at path.size() + 1, since end is at most path.size(). For "/a" the components are
    // "" and "a", then start is 3 and the loop stops. Empty components are skipped before above1
    // and above2 move, so a doubled "/" does not part neighbours.
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view c = path.substr(start, end - start);
        start = end + 1;
        if (c.empty()) {
            continue;
        }
        // Only the first pod on the path counts; below it no component is tested as a pod again.
        auto uid = inPod ? std::nullopt : podOf(c);
        const bool podHere = uid.has_value();
        if (podHere) {
            labels.podUid = std::move(*uid);
            // A container above the pod is not the pod's (a node in a container).
            labels.containerId.clear();
            inPod = true;
        } else if (labels.containerId.empty()) {
            // The first container found stays, so one nested deeper in the same pod does not
            // replace it.
            labels.containerId = containerOf(c, above1, belowPod).value_or(std::string());
        }
        if (labels.slurmJob.empty()) {
            labels.slurmJob = jobOf(c, above1, above2).value_or(std::string_view());
        }
        belowPod = podHere;
        above2 = above1;
        above1 = c;
    }
    return labels;
}

int count(const CgroupLabels& l) {
    return (l.podUid.empty() ? 0 : 1) + (l.containerId.empty() ? 0 : 1) +
           (l.slurmJob.empty() ? 0 : 1);
}

// Calls line(hierarchy, controllers, path) for every "ID:CONTROLLERS:PATH"
// line of text; others are skipped, and so is a last line without its end,
// which may be cut short. PATH may hold ':'.
template <typename Line> void eachLine(std::string_view text, Line line) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            return;
        }
        const std::string_view l = text.substr(start, end - start);
        start = end + 1;
        const std::size_t first = l.find(':');
        if (first == std::string_view::npos) {
            continue;
        }
        const std::size_t second = l.find(':', first + 1);
        if (second == std::string_view::npos) {
            continue;
        }
        line(l.substr(0, first), l.substr(first + 1, second - first - 1), l.substr(second + 1));
    }
}

} // namespace

CgroupLabels cgroupLabels(std::string_view procCgroup) {
    bool unifiedSeen = false;
    std::string_view unified;
    eachLine(procCgroup,
             [&](std::string_view hierarchy, std::string_view controllers, std::string_view path) {
                 if (!unifiedSeen && hierarchy == "0" && controllers.empty()) {
                     unifiedSeen = true;
                     unified = path;
                 }
             });
    // A path of "/" names nothing, and a unified line may give no label while the v1 lines do, as
    // on hosts that mount both hierarchies; both cases go on to the second pass.
    if (unifiedSeen && unified != "/") {
        CgroupLabels labels = labelsOfPath(unified);
        if (count(labels) > 0) {
            return labels;
        }
    }
    CgroupLabels best;
    int bestCount = 0;
    eachLine(procCgroup,
             [&](std::string_view, std::string_view controllers, std::string_view path) {
                 // Skips the unified line, which the first pass has dealt with; named v1
                 // hierarchies such as "name=systemd" have a non-empty field here and are
                 // considered.
                 if (controllers.empty()) {
                     return;
                 }
                 CgroupLabels labels = labelsOfPath(path);
                 const int n = count(labels);
                 // With counts 1, 2, 2 the second line wins; a line that gives nothing never
                 // replaces the empty result.
                 if (n > bestCount) {
                     best = std::move(labels);
                     bestCount = n;
                 }
             });
    return best;
}
