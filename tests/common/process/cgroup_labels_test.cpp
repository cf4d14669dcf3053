// The pod, container and Slurm job read from /proc/PID/cgroup texts as the
// kubelet (both drivers, every QoS class), containerd, CRI-O, cri-dockerd,
// Docker and Slurm (v1 and v2) leave them, under prefixes, and cut or
// garbled.
#include "cgroup_labels.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Lower-case hex in groups of 8-4-4-4-12, the form podUid is expected in whatever the path looked
// like. The capitals case writes the first eight characters out by hand as 3F6A1C2E and appends
// kUid.substr(8), so a change to those eight must be made there too.
const std::string kUid = "3f6a1c2e-8b4d-4e9f-a0b1-c2d3e4f5a6b7";
// The same UID with underscores, since a dash in a slice name marks a level of nesting. The cases
// built from it still expect kUid, so the parser has to turn the underscores back into dashes.
const std::string kUid_ = "3f6a1c2e_8b4d_4e9f_a0b1_c2d3e4f5a6b7"; // as in systemd slice names
// Exactly 64 lower-case hex digits, the only length the cases accept: substr(0, 63) and an
// appended "a" make the refused 63 and 65. The capitals case replaces the first four characters,
// 4c1f, by hand.
const std::string kId = "4c1f0e2d9b8a7c6d5e4f30211203f4e5d6c7b8a9f0e1d2c3b4a5968778695a4b";
// A second well-formed ID that must lose wherever it appears, so a wrong choice shows up as a
// different container. In the case of three v1 lines, pids gives only the pod, memory gives the
// pod and kId, and cpu gives the pod and kOther: the fuller line beats the earlier one, and
// between equally full lines the first wins.
const std::string kOther = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A v1 host: the same path in several hierarchies, the unified one at the root.
std::string v1(const std::string& path) {
    // The path is passed without a line end, as each copy gets its own here; a line lacking one
    // would not be read. The closing 0::/ yields no label, so whatever a case expects must come
    // from the numbered hierarchies above it.
    return "12:pids:" + path + "\n11:memory:" + path + "\n10:cpu,cpuacct:" + path +
           "\n1:name=systemd:" + path + "\n0::/\n";
}

// Ends in a slash so that a scope name can be appended directly. The case cut before .slice drops
// the last four characters, which leaves the name ending in ".sl". It is built from kUid_ and so
// must stay below it: strings in one source file are initialized in the order they are defined.
const std::string kBurstable =
    "/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod" + kUid_ + ".slice/";

struct Case {
    const char* label;
    // The whole content of the cgroup file, line ends included, because a missing final one
    // changes the result.
    std::string text;
    // In the order pod UID, container ID, Slurm job; {} expects all three to be empty.
    CgroupLabels want;
};

const Case kCases[] = {
    // The kubelet with the systemd driver.
    {"v2 burstable containerd",
     "0::" + kBurstable + "cri-containerd-" + kId + ".scope\n",
     {kUid, "containerd://" + kId, ""}},
    {"v2 besteffort CRI-O",
     "0::/kubepods.slice/kubepods-besteffort.slice/kubepods-besteffort-pod" + kUid_ +
         ".slice/crio-" + kId + ".scope\n",
     {kUid, "cri-o://" + kId, ""}},
    {"v2 CRI-O's monitor is no container",
     "0::" + kBurstable + "crio-conmon-" + kId + ".scope\n",
     {kUid, "", ""}},
    {"v2 guaranteed containerd",
     "0::/kubepods.slice/kubepods-pod" + kUid_ + ".slice/cri-containerd-" + kId + ".scope\n",
     {kUid, "containerd://" + kId, ""}},
    {"v2 cri-dockerd",
     "0::" + kBurstable + "docker-" + kId + ".scope\n",
     {kUid, "docker://" + kId, ""}},
    {"v2 a cgroup inside the container",
     "0::" + kBurstable + "cri-containerd-" + kId + ".scope/init.scope\n",
     {kUid, "containerd://" + kId, ""}},
    {"v2 the pod's own slice", "0::" + kBurstable + "\n", {kUid, "", ""}},
    {"v1 systemd driver",
     v1(kBurstable + "cri-containerd-" + kId + ".scope"),
     {kUid, "containerd://" + kId, ""}},
    // The kubelet with the cgroupfs driver: the runtime is not named.
    {"v1 cgroupfs burstable", v1("/kubepods/burstable/pod" + kUid + "/" + kId), {kUid, kId, ""}},
    {"v1 cgroupfs guaranteed", v1("/kubepods/pod" + kUid + "/" + kId), {kUid, kId, ""}},
    {"v2 cgroupfs besteffort",
     "0::/kubepods/besteffort/pod" + kUid + "/" + kId + "\n",
     {kUid, kId, ""}},
    {"v2 cgroupfs CRI-O",
     "0::/kubepods/burstable/pod" + kUid + "/crio-" + kId + "\n",
     {kUid, "cri-o://" + kId, ""}},
    {"v1 cgroupfs pause-less pod cgroup", v1("/kubepods/burstable/pod" + kUid), {kUid, "", ""}},
    // Docker alone.
    {"v2 Docker, systemd",
     "0::/system.slice/docker-" + kId + ".scope\n",
     {"", "docker://" + kId, ""}},
    {"v1 Docker, cgroupfs", v1("/docker/" + kId), {"", "docker://" + kId, ""}},
    // Slurm.
    {"v1 Slurm task", v1("/slurm/uid_1000/job_4242/step_0/task_0"), {"", "", "4242"}},
    {"v1 Slurm batch step, some hierarchies only",
     "4:freezer:/slurm/uid_0/job_17/step_batch\n3:cpuset:/slurm/uid_0/job_17/step_batch\n"
     "2:memory:/\n0::/\n",
     {"", "", "17"}},
    {"v1 Slurm, several slurmd a node", v1("/slurm_node3/uid_0/job_9/step_extern"), {"", "", "9"}},
    {"v2 Slurm task",
     "0::/system.slice/slurmstepd.scope/job_4294967295/step_0/user/task_0\n",
     {"", "", "4294967295"}},
    {"v2 Slurm job's own cgroup", "0::/system.slice/slurmstepd.scope/job_77\n", {"", "", "77"}},
    // Prefixes above the names.
    {"nested namespace, ../",
     "0::/../../kubepods-besteffort-pod" + kUid_ + ".slice/cri-containerd-" + kId + ".scope\n",
     {kUid, "containerd://" + kId, ""}},
    {"cgroupfs seen from a sibling's namespace",
     "0::/../../pod" + kUid + "/" + kId + "\n",
     {kUid, kId, ""}},
    {"kind: a kubelet in a Docker container",
     "0::/system.slice/docker-" + kOther +
         ".scope/kubelet.slice/kubelet-kubepods.slice/kubelet-kubepods-besteffort.slice/"
         "kubelet-kubepods-besteffort-pod" +
         kUid_ + ".slice/cri-containerd-" + kId + ".scope\n",
     {kUid, "containerd://" + kId, ""}},
    {"Docker inside a pod's container: the pod's",
     "0::" + kBurstable + "cri-containerd-" + kId + ".scope/docker/" + kOther + "\n",
     {kUid, "containerd://" + kId, ""}},
    {"Slurm under a host prefix",
     "0::/machine.slice/x/system.slice/slurmstepd.scope/job_5/step_0\n",
     {"", "", "5"}},
    {"a path holding ':'", "0::/a:b/kubepods/pod" + kUid + "/" + kId + "\n", {kUid, kId, ""}},
    // Which line counts.
    {"unified at the root, v1 lines of a pod",
     v1("/kubepods/pod" + kUid + "/" + kId),
     {kUid, kId, ""}},
    {"unified of no pod, v1 lines of one",
     "4:memory:/kubepods/pod" + kUid + "/" + kId + "\n0::/system.slice/containerd.service\n",
     {kUid, kId, ""}},
    {"unified wins over v1",
     "4:memory:/kubepods/pod" + kUid + "/" + kOther + "\n0::/kubepods/pod" + kUid + "/" + kId +
         "\n",
     {kUid, kId, ""}},
    {"the v1 line that says most",
     "5:pids:/kubepods/burstable/pod" + kUid + "\n4:memory:/kubepods/burstable/pod" + kUid + "/" +
         kId + "\n3:cpu:/kubepods/burstable/pod" + kUid + "/" + kOther + "\n0::/\n",
     {kUid, kId, ""}},
    {"a line without its end is cut", "0::/kubepods/besteffort/pod" + kUid + "/" + kId, {}},
    {"only the last line cut",
     "4:memory:/kubepods/pod" + kUid + "/" + kId + "\n3:cpu:/kubepods/pod" + kUid + "/" + kId,
     {kUid, kId, ""}},
    // Nothing.
    {"a login", "0::/user.slice/user-1000.slice/session-3.scope\n", {}},
    {"a login on v1", v1("/user.slice/user-1000.slice/session-2.scope"), {}},
    {"a service", "0::/system.slice/containerd.service\n", {}},
    {"root only", "0::/\n", {}},
    {"empty", "", {}},
    {"garbage", "garbage\n\n::\n:::\n0::\n\xff\xfe:\x01:/\x80\n", {}},
    {"cut in the pod's name",
     "0::/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod" + kUid_.substr(0, 20) +
         "\n",
     {}},
    {"cut before .slice", "0::" + kBurstable.substr(0, kBurstable.size() - 4) + "\n", {}},
    {"cut in the ID", "0::/kubepods/pod" + kUid + "/" + kId.substr(0, 63) + "\n", {kUid, "", ""}},
    {"ID of 65", "0::/system.slice/docker-" + kId + "a.scope\n", {}},
    {"ID in capitals", "0::/system.slice/docker-4C1F" + kId.substr(4) + ".scope\n", {}},
    {"UID in capitals", "0::/kubepods/pod3F6A1C2E" + kUid.substr(8) + "/" + kId + "\n", {}},
    {"UID without separators",
     "0::/kubepods/pod3f6a1c2e8b4d4e9fa0b1c2d3e4f5a6b7/" + kId + "\n",
     {}},
    {"UID separators misplaced",
     "0::/kubepods/pod3f6a1c2-e8b4d-4e9f-a0b1-c2d3e4f5a6b7/" + kId + "\n",
     {}},
    {"not the kubelet's slice",
     "0::/xkubepods-burstable-pod" + kUid_ + ".slice/cri-containerd-" + kId + ".scope\n",
     {"", "containerd://" + kId, ""}},
    {"a bare ID below no pod", "0::/system.slice/" + kId + "\n", {}},
    {"job_ outside Slurm", "0::/system.slice/job_5\n", {}},
    {"job_ of no number", "0::/system.slice/slurmstepd.scope/job_12a\n", {}},
    {"job_ empty", "0::/system.slice/slurmstepd.scope/job_\n", {}},
    {"job_ leading zero", "0::/system.slice/slurmstepd.scope/job_012\n", {}},
    {"job_ past 32 bits", "0::/system.slice/slurmstepd.scope/job_4294967296\n", {}},
    {"Slurm uid_ of no number", "0::/slurm/uid_x/job_5\n", {}},
};

// Compares the labels one by one with EXPECT, so a wrong pod UID does not hide a wrong container
// or job in the same case, and the remaining cases still run.
TEST(CgroupLabels, FromRealAndBrokenTexts) {
    for (const Case& c : kCases) {
        // The checks below fail on the same source lines for every case; the label tells which one
        // it was.
        SCOPED_TRACE(c.label);
        const CgroupLabels got = cgroupLabels(c.text);
        EXPECT_EQ(got.podUid, c.want.podUid);
        EXPECT_EQ(got.containerId, c.want.containerId);
        EXPECT_EQ(got.slurmJob, c.want.slurmJob);
    }
}

// Every cut of a real text gives nothing or what the whole text gives, label
// by label: a line without its end is never read, so "job_4242" cut to
// "job_42" is no job 42.
TEST(CgroupLabels, CutTextsGivePrefixesOfTheWhole) {
    // Between them these give each of the three labels a value to be cut. In the first, four lines
    // carry the same path, so cuts after the first line end still have a complete line to read.
    const std::string texts[] = {
        v1(kBurstable + "cri-containerd-" + kId + ".scope"),
        "0::/kubepods/burstable/pod" + kUid + "/" + kId + "\n",
        "0::/system.slice/slurmstepd.scope/job_4242/step_0/user/task_0\n",
    };
    for (const std::string& text : texts) {
        const CgroupLabels whole = cgroupLabels(text);
        // Runs from the empty text up to and including the full one, where cut and whole must
        // agree.
        for (std::size_t n = 0; n <= text.size(); ++n) {
            SCOPED_TRACE(text.substr(0, n));
            // Cuts a view, not a copy; text outlives the call.
            const CgroupLabels cut = cgroupLabels(std::string_view(text).substr(0, n));
            EXPECT_TRUE(cut.podUid.empty() || cut.podUid == whole.podUid);
            EXPECT_TRUE(cut.containerId.empty() || cut.containerId == whole.containerId);
            // A UID or container ID has a fixed length that betrays a cut, but a shortened job
            // number is still a valid number. Only the missing line end tells them apart, so the
            // job that was read is printed on failure.
            EXPECT_TRUE(cut.slurmJob.empty() || cut.slurmJob == whole.slurmJob) << cut.slurmJob;
        }
    }
}

} // namespace
