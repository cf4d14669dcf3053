// The kubelet's pod-resources answer (which container holds which device),
// asked for on a thread of its own every interval with a bounded deadline,
// so that a kubelet that hangs or restarts never holds a poll back. On Linux
// through the helper program lib/korvane/korvane-metrics-podres
// (pod_resources_linux.cpp), which alone maps gRPC; Windows has no kubelet
// socket (pod_resources_windows.cpp).
#pragma once

#include "allocations.h"

#include <chrono>
#include <memory>
#include <string>

class PodResourcesWatch {
  public:
    // How long the kubelet has for one answer.
    static constexpr std::chrono::seconds kDeadline{2};

    virtual ~PodResourcesWatch() = default;
    // The answer to publish now (the last one while the kubelet is away for
    // at most PodResourcesHold::kHold); null when none.
    virtual std::shared_ptr<const PodResources> current() = 0;
};

// Asks the kubelet at socket at once and then every interval, until the
// watch is destroyed. What goes wrong is logged, once until it is right
// again.
std::unique_ptr<PodResourcesWatch> watchPodResources(const std::string& socket,
                                                     std::chrono::milliseconds interval);
