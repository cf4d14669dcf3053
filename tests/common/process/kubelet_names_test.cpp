// Pods' and containers' names from the kubelet's log folders, on hand-made
// lists of entry names.
#include "kubelet_names.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

const std::string kUid = "3f6a1c2e-8b4d-4e9f-a0b1-c2d3e4f5a6b7";
const std::string kStaticUid = "0123456789abcdef0123456789abcdef"; // a static pod's hash
const std::string kId = std::string(60, 'a') + "0001";

TEST(KubeletNames, FolderAndLinkNames) {
    struct PodCase {
        std::string name;
        std::optional<std::array<std::string, 3>> want; // namespace, pod, uid
    };
    const PodCase pods[] = {
        {"default_trainer-0_" + kUid, std::array<std::string, 3>{"default", "trainer-0", kUid}},
        {"kube-system_etcd-node.a_" + kStaticUid,
         std::array<std::string, 3>{"kube-system", "etcd-node.a", kStaticUid}},
        {"default_trainer_" + kUid + "_x", std::nullopt}, // a fourth part
        {"default_" + kUid, std::nullopt},                // two parts
        {"Default_trainer_" + kUid, std::nullopt},        // not a Kubernetes name
        {"_trainer_" + kUid, std::nullopt},
        {kUid, std::nullopt}, // the layout before 1.14
    };
    for (const PodCase& c : pods) {
        const auto got = podFolderName(c.name);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
        if (got) {
            EXPECT_EQ(got->podNamespace, (*c.want)[0]);
            EXPECT_EQ(got->pod, (*c.want)[1]);
            EXPECT_EQ(got->uid, (*c.want)[2]);
        }
    }
    struct LinkCase {
        std::string name;
        std::optional<std::array<std::string, 4>> want; // pod, namespace, container, id
    };
    const LinkCase links[] = {
        {"trainer-0_default_cuda-worker-" + kId + ".log",
         std::array<std::string, 4>{"trainer-0", "default", "cuda-worker", kId}},
        {"p_ns_c-abcdef.log", std::array<std::string, 4>{"p", "ns", "c", "abcdef"}}, // cut short
        {"p_ns_c-abcde.log", std::nullopt},        // too short an ID
        {"p_ns_c-" + kId + ".txt", std::nullopt},  // not a log link
        {"p_ns_c-" + kId + "0.log", std::nullopt}, // 65 digits
        {"p_ns_c-" + std::string(64, 'g') + ".log", std::nullopt},
        {"p_ns_" + kId + ".log", std::nullopt}, // no container name
        {"p_ns_x_c-" + kId + ".log", std::nullopt},
    };
    for (const LinkCase& c : links) {
        const auto got = containerLinkName(c.name);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
        if (got) {
            EXPECT_EQ(got->pod, (*c.want)[0]);
            EXPECT_EQ(got->podNamespace, (*c.want)[1]);
            EXPECT_EQ(got->container, (*c.want)[2]);
            EXPECT_EQ(got->id, (*c.want)[3]);
        }
    }
}

// A process's pod UID and container ID (as its cgroup gives them) name its
// pod and container; a link cut short still names its container; a
// container is named only with its pod.
TEST(KubeletNames, AProcessFindsItsPodAndContainer) {
    const std::string other = std::string(60, 'b') + "0002";
    KubeletNames names;
    const std::vector<std::string> pods = {"default_trainer-0_" + kUid, "lost+found",
                                           "kube-system_etcd-a_" + kStaticUid};
    const std::vector<std::string> links = {
        "trainer-0_default_cuda-worker-" + kId + ".log",
        "trainer-0_default_sidecar-" + other.substr(0, 20) + ".log",
        "etcd-a_kube-system_etcd-" + std::string(64, 'c') + ".log",
    };
    names.setPods(pods);
    names.setContainers(links);
    struct Case {
        std::string uid;
        std::string containerId;
        KubeletPlacement want;
    };
    const Case cases[] = {
        {kUid, "containerd://" + kId, {"default", "trainer-0", "cuda-worker"}},
        {kUid, "cri-o://" + other, {"default", "trainer-0", "sidecar"}},
        {kUid, kId, {"default", "trainer-0", "cuda-worker"}}, // a bare ID (cgroupfs)
        {kUid, "", {"default", "trainer-0", ""}},
        {kUid, "docker://" + std::string(64, 'f'), {"default", "trainer-0", ""}},
        {kStaticUid, "containerd://" + std::string(64, 'c'), {"kube-system", "etcd-a", "etcd"}},
        {"00000000-0000-4000-8000-000000000000", "containerd://" + kId, {}},
        {"", "containerd://" + kId, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(names.find(c.uid, c.containerId), c.want) << c.uid << " " << c.containerId;
    }
    EXPECT_TRUE(names.knowsContainer("containerd://" + other));
    EXPECT_FALSE(names.knowsContainer("containerd://" + std::string(64, 'f')));
}

// The folders are read again only for a pod or container they do not know,
// at most once per interval; a folder that cannot be read gives empty names
// and one warning until it can be read again.
TEST(KubeletNames, TheCacheRereadsOnlyForTheUnknownAndBoundedInTime) {
    using Clock = KubeletNamesCache::Clock;
    std::map<std::string, std::vector<std::string>> folders;
    int reads = 0;
    std::vector<std::string> warnings;
    KubeletNamesCache cache(
        "/host/",
        [&](const std::string& path, std::size_t most,
            std::string& error) -> std::optional<std::vector<std::string>> {
            ++reads;
            EXPECT_EQ(most, KubeletNamesCache::kMostEntries);
            const auto found = folders.find(path);
            if (found == folders.end()) {
                error = "No such file or directory";
                return std::nullopt;
            }
            return found->second;
        },
        [&](const std::string& message) { warnings.push_back(message); });
    const Clock::time_point t0{};
    const std::string ctr = "containerd://" + kId;

    // No folders: empty names, one warning naming them, however often asked.
    EXPECT_EQ(cache.find(kUid, ctr, t0), KubeletPlacement{});
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(cache.find(kUid, ctr, t0 + std::chrono::seconds(9)), KubeletPlacement{});
    EXPECT_EQ(reads, 2); // within the interval: not read again
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_NE(warnings[0].find("/host/var/log/pods: No such file or directory"), std::string::npos)
        << warnings[0];
    (void)cache.find(kUid, ctr, t0 + std::chrono::seconds(10));
    EXPECT_EQ(reads, 4);
    EXPECT_EQ(warnings.size(), 1U); // still missing: no second warning

    // The pod appears: named at the next read, then no reads while known.
    folders["/host/var/log/pods"] = {"default_trainer-0_" + kUid};
    folders["/host/var/log/containers"] = {"trainer-0_default_cuda-worker-" + kId + ".log"};
    const KubeletPlacement named{"default", "trainer-0", "cuda-worker"};
    EXPECT_EQ(cache.find(kUid, ctr, t0 + std::chrono::seconds(20)), named);
    EXPECT_EQ(cache.find(kUid, ctr, t0 + std::chrono::seconds(60)), named);
    EXPECT_EQ(reads, 6);
    // Processes in no pod never read the folders.
    EXPECT_EQ(cache.find("", "docker://" + kId, t0 + std::chrono::seconds(90)), KubeletPlacement{});
    EXPECT_EQ(reads, 6);

    // Gone again, for an unknown pod: a new warning, the known names kept
    // out (they came from the folders that are gone).
    folders.clear();
    EXPECT_EQ(cache.find(kStaticUid, "", t0 + std::chrono::seconds(100)), KubeletPlacement{});
    EXPECT_EQ(warnings.size(), 2U);
}

} // namespace
