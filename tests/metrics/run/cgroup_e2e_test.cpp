// korvane-metrics on the real kernel: child processes moved into cgroups
// named as the kubelet, the container runtimes and Slurm name theirs, listed
// on the stand-in's GPU, get their pod, container and job labels on every
// process series. Runs in the unified hierarchy and in a v1 one, wherever
// this host lets the test make cgroups (as root); skipped elsewhere.
#include "background_child.h"
#include "metrics_run.h"
#include "session_child.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <linux/magic.h>
#include <memory>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A cgroup leaf of the test, and the labels after user that a process in it
// must get ("" for none).
struct Placed {
    std::string path; // below the test's top folder
    std::string labels;
};

const std::string kUid = "3f6a1c2e-8b4d-4e9f-a0b1-c2d3e4f5a6b7";
const std::string kUid_ = "3f6a1c2e_8b4d_4e9f_a0b1_c2d3e4f5a6b7";
const std::string kUid2 = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const std::string kUid2_ = "0a1b2c3d_4e5f_4a6b_8c7d_9e0f1a2b3c4d";
const std::string kId1 = std::string(60, 'a') + "0001";
const std::string kId2 = std::string(60, 'b') + "0002";
const std::string kId3 = std::string(60, 'c') + "0003";
const std::string kId4 = std::string(60, 'd') + "0004";
const std::string kId5 = std::string(60, 'e') + "0005";

std::string pod(const std::string& uid) {
    return ",pod_uid=\"" + uid + "\"";
}
std::string container(const std::string& id) {
    return ",container_id=\"" + id + "\"";
}

const std::vector<Placed> kPlaced = {
    {"kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod" + kUid_ +
         ".slice/cri-containerd-" + kId1 + ".scope",
     pod(kUid) + container("containerd://" + kId1)},
    {"kubepods.slice/kubepods-besteffort.slice/kubepods-besteffort-pod" + kUid2_ + ".slice/crio-" +
         kId2 + ".scope",
     pod(kUid2) + container("cri-o://" + kId2)},
    {"kubepods.slice/kubepods-besteffort.slice/kubepods-besteffort-pod" + kUid2_ +
         ".slice/crio-conmon-" + kId2 + ".scope",
     pod(kUid2)},
    {"kubepods.slice/kubepods-pod" + kUid_ + ".slice/docker-" + kId3 + ".scope",
     pod(kUid) + container("docker://" + kId3)},
    {"kubepods/burstable/pod" + kUid2 + "/" + kId4, pod(kUid2) + container(kId4)},
    {"docker/" + kId5, container("docker://" + kId5)},
    {"slurm/uid_0/job_4242/step_0/task_0", ",slurm_job=\"4242\""},
    {"system.slice/slurmstepd.scope/job_77/step_0/user/task_0", ",slurm_job=\"77\""},
    {"user.slice/user-0.slice/session-3.scope", ""},
};

// The names the kubelet's log folders give the pods of kPlaced, by index
// ("" for none): kUid's container kId1 and kUid2's kId2 and kId4 have links
// (kId4's cut short, as the kubelet cuts long names), kId3 has none.
const std::vector<std::string> kNamed = {
    ",namespace=\"default\",pod=\"trainer-0\",container=\"cuda\"",
    ",namespace=\"batch\",pod=\"job-1\",container=\"worker\"",
    ",namespace=\"batch\",pod=\"job-1\"",
    ",namespace=\"default\",pod=\"trainer-0\"",
    ",namespace=\"batch\",pod=\"job-1\",container=\"cut\"",
    "",
    "",
    "",
    "",
};

// A node's root for --path.rootfs: its passwd (this host's) and the
// kubelet's log folders of kUid's and kUid2's pods.
fs::path nodeRoot(const std::string& name) {
    fs::path root = freshFolder(name);
    fs::create_directories(root / "etc");
    fs::copy_file("/etc/passwd", root / "etc/passwd");
    for (const std::string& pod :
         {"default_trainer-0_" + kUid + "/cuda", "batch_job-1_" + kUid2 + "/worker",
          "kube-system_etcd-a_" + std::string(32, 'e') + "/etcd"}) {
        fs::create_directories(root / "var/log/pods" / pod);
    }
    fs::create_directories(root / "var/log/containers");
    for (const std::string& link :
         {"trainer-0_default_cuda-" + kId1 + ".log", "job-1_batch_worker-" + kId2 + ".log",
          "job-1_batch_cut-" + kId4.substr(0, 12) + ".log"}) {
        fs::create_symlink("../pods/none/0.log", root / "var/log/containers" / link);
    }
    return root;
}

enum class Hierarchy { unified, v1 };

bool mountedAs(const fs::path& path, long magic) {
    struct statfs fsInfo {};
    return statfs(path.c_str(), &fsInfo) == 0 && static_cast<long>(fsInfo.f_type) == magic;
}

// Where this host lets the test make cgroups of the kind asked, or nothing.
std::optional<fs::path> writableHierarchy(Hierarchy kind) {
    if (geteuid() != 0) {
        return std::nullopt;
    }
    const std::vector<fs::path> candidates =
        kind == Hierarchy::unified
            ? std::vector<fs::path>{"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}
            : std::vector<fs::path>{"/sys/fs/cgroup/pids", "/sys/fs/cgroup/cpu,cpuacct",
                                    "/sys/fs/cgroup/cpu", "/sys/fs/cgroup/memory"};
    const long magic = kind == Hierarchy::unified ? CGROUP2_SUPER_MAGIC : CGROUP_SUPER_MAGIC;
    for (const fs::path& root : candidates) {
        if (mountedAs(root, magic) && access(root.c_str(), W_OK) == 0) {
            return root;
        }
    }
    return std::nullopt;
}

// The test's cgroups: made one folder at a time, removed leaf first however
// the test ends (once their processes are gone).
class CgroupTree {
  public:
    explicit CgroupTree(fs::path top) : top_(std::move(top)) {}
    CgroupTree(const CgroupTree&) = delete;
    CgroupTree& operator=(const CgroupTree&) = delete;
    ~CgroupTree() {
        for (auto at = made_.rbegin(); at != made_.rend(); ++at) {
            // An emptied cgroup can stay busy for a moment: bounded retries.
            for (int tries = 0; rmdir(at->c_str()) != 0 && errno == EBUSY && tries < 200; ++tries) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }

    // Makes top/relative and every folder above it; the error, or "".
    std::string make(const std::string& relative) {
        fs::path at = top_.parent_path();
        const fs::path whole = fs::path(top_.filename()) / relative;
        for (const fs::path& part : whole) {
            at /= part;
            if (mkdir(at.c_str(), 0755) == 0) {
                made_.push_back(at);
            } else if (errno != EEXIST) {
                return "mkdir " + at.string() + ": " + std::strerror(errno);
            }
        }
        return "";
    }

    // Moves pid into top/relative; the error, or "".
    std::string move(const std::string& relative, pid_t pid) {
        const fs::path procs = top_ / relative / "cgroup.procs";
        std::ofstream out(procs);
        out << pid << std::flush;
        return out ? "" : "writing " + procs.string() + " failed";
    }

    bool empty() const { return made_.empty(); }

  private:
    fs::path top_;
    std::vector<fs::path> made_;
};

// The six process families; each lists every process of the scenario once.
const char* const kFamilies[] = {
    "korvane_process_info",
    "korvane_process_memory_used_bytes",
    "korvane_process_sm_utilization_ratio",
    "korvane_process_memory_utilization_ratio",
    "korvane_process_encoder_utilization_ratio",
    "korvane_process_decoder_utilization_ratio",
};

// Every process family of text has a sample for pid whose labels after
// user are exactly labels (and then name, in korvane_process_info).
void expectPlacementLabels(const std::string& text, pid_t pid, const std::string& labels) {
    const std::string ids = ",pid=\"" + std::to_string(pid) + "\",session=\"" +
                            std::to_string(pid) + "\",user=\"" + ownUser() + "\"";
    for (const char* family : kFamilies) {
        SCOPED_TRACE(family);
        const std::string name = family;
        const std::string ending = name == "korvane_process_info" ? ",name=\"" : "} ";
        const std::string prefix = "\n" + name + "{gpu=\"0\",uuid=\"";
        int found = 0;
        for (std::size_t at = text.find(prefix); at != std::string::npos;
             at = text.find(prefix, at + 1)) {
            const std::string line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
            const std::size_t idsAt = line.find(ids);
            if (idsAt == std::string::npos) {
                continue;
            }
            ++found;
            const std::string after = line.substr(idsAt + ids.size());
            EXPECT_EQ(after.substr(0, after.find(ending)), labels) << line;
        }
        EXPECT_EQ(found, 1) << "samples of pid " << pid << " in\n" << text;
    }
}

class CgroupPlacement : public testing::TestWithParam<Hierarchy> {};

TEST_P(CgroupPlacement, LabelsEveryProcessSeries) {
    const Hierarchy kind = GetParam();
    const char* kindName = kind == Hierarchy::unified ? "unified" : "v1";
    const auto root = writableHierarchy(kind);
    if (!root) {
        GTEST_SKIP() << "no writable " << kindName
                     << " cgroup hierarchy (needs root and a cgroup file system mounted "
                        "read-write under /sys/fs/cgroup)";
    }
    const fs::path top = *root / ("korvane-test-" + std::to_string(getpid()));
    CgroupTree tree(top);
    for (const Placed& p : kPlaced) {
        const std::string error = tree.make(p.path);
        if (!error.empty() && tree.empty()) {
            GTEST_SKIP() << "cannot make cgroups in " << *root << ": " << error;
        }
        ASSERT_EQ(error, "");
    }
    // Declared after the tree: the children are gone before it is removed.
    std::vector<std::unique_ptr<SessionChild>> children;
    std::string scenario;
    for (const Placed& p : kPlaced) {
        children.push_back(std::make_unique<SessionChild>("kv-cgroup"));
        const SessionChild& child = *children.back();
        ASSERT_TRUE(child.started());
        ASSERT_EQ(tree.move(p.path, child.pid()), "");
        scenario += "device 0 compute-process " + std::to_string(child.pid()) + " 1048576\n";
    }

    const MetricsRun run = runMetrics(std::string("Cgroup-") + kindName, {}, scenario);
    ASSERT_EQ(run.result.exitCode, 0) << run.result.ending << "\n" << run.result.err;
    for (std::size_t i = 0; i < kPlaced.size(); ++i) {
        SCOPED_TRACE(kPlaced[i].path);
        expectPlacementLabels(run.result.out, children[i]->pid(), kPlaced[i].labels);
    }

    // Running until stopped, on a node's root with the kubelet's folders: the
    // same labels and the pods' and containers' names on the process series,
    // and on the usage counters of each child's owner (each child leads a
    // session of its own, so with sessions asked for each is an owner of its
    // own).
    const fs::path folder = freshFolder(std::string("cgroup-long-") + kindName);
    const fs::path node = nodeRoot(std::string("cgroup-node-") + kindName);
    std::ofstream(folder / "scenario") << scenario;
    BackgroundChild program(METRICS_PROGRAM,
                            {"--textfile", (folder / "k.prom").string(), "--textfile.interval",
                             "100ms", "--poll-interval", "100ms", "--usage.hold", "300ms",
                             "--path.rootfs", node.string(), "--usage.labels",
                             "user,session,pod_uid,container_id,slurm_job,namespace,pod,container"},
                            {{"NVML_STANDIN_SCENARIO", (folder / "scenario").string()}},
                            (folder / "out").string(), (folder / "err").string());
    ASSERT_TRUE(program.started());
    // A new owner is published at 0 first: wait for the processes' counts.
    std::string text;
    const std::string counted = "} 1\n";
    for (int i = 0; i < 500 && (text.find("korvane_usage_processes_total") == std::string::npos ||
                                text.find(counted, text.find("korvane_usage_processes_total{")) ==
                                    std::string::npos);
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        text = readFile(folder / "k.prom");
    }
    for (std::size_t i = 0; i < kPlaced.size(); ++i) {
        SCOPED_TRACE(kPlaced[i].path);
        const std::string labels = kPlaced[i].labels + kNamed[i];
        expectPlacementLabels(text, children[i]->pid(), labels);
        const std::string pid = std::to_string(children[i]->pid());
        std::string owner = ",user=\"" + ownUser() + "\",session=\"" + pid + "\"";
        owner += labels + "} 1\n";
        EXPECT_NE(text.find(owner), std::string::npos) << owner << " in\n" << text;
    }
    program.requestStop();
    EXPECT_EQ(program.wait(std::chrono::seconds(5)), 0);
}

INSTANTIATE_TEST_SUITE_P(Hierarchies, CgroupPlacement,
                         testing::Values(Hierarchy::unified, Hierarchy::v1),
                         [](const testing::TestParamInfo<Hierarchy>& info) {
                             return info.param == Hierarchy::unified ? "Unified" : "V1";
                         });

} // namespace
