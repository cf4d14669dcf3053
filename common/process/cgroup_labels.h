// Which Kubernetes pod and container, or which Slurm job, a Linux process
// runs in, read from the text of /proc/PID/cgroup: the names the kubelet,
// the container runtimes and Slurm give the cgroups they make.
// Platform-neutral, so every platform tests it with hand-made text.
#pragma once

#include <string>
#include <string_view>

// Each empty when the path does not say. Every value is plain ASCII of one
// shape, so it needs no escape in a label:
struct CgroupLabels {
    // The pod UID with dashes, lowercase 8-4-4-4-12 hex (kube_pod_info's uid).
    std::string podUid;
    // As kube-state-metrics writes it where the path names the runtime:
    // "containerd://ID", "cri-o://ID" or "docker://ID"; the bare ID where it
    // does not (kubelets with the cgroupfs driver). ID: 64 lowercase hex.
    std::string containerId;
    // The Slurm job ID, decimal, no leading zero, at most 4294967295.
    std::string slurmJob;

    bool operator==(const CgroupLabels&) const = default;
};

// The labels of the unified line ("0::PATH") when it gives any; else those
// of the v1 line that gives the most (the first of equals). Within a path
// the names are matched wherever they stand, so a prefix above them (a
// nested cgroup namespace's "../", a host's own slice) does not matter:
// - the pod: a component "[ROOT-]kubepods[-burstable|-besteffort]-pod<UID
//   with _ for ->.slice" (systemd driver) or "pod<UID>" (cgroupfs driver);
// - the container: the first after the pod (the first in the path without
//   one) of "cri-containerd-ID.scope", "crio-ID[.scope]", "docker-ID.scope",
//   "docker/ID", or a bare ID right below "pod<UID>";
// - the job: "job_N" below "slurm*/uid_U" (v1) or "slurmstepd.scope" (v2).
// Lines or names of any other shape, cut or garbled, give nothing; so does
// a last line without its line end, which may be cut short.
CgroupLabels cgroupLabels(std::string_view procCgroup);
