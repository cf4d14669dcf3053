// Windows: no kubelet socket to ask; the option is logged once and left
// alone.
#include "pod_resources.h"

#include "log.h"

namespace {

class NoWatch final : public PodResourcesWatch {
  public:
    std::shared_ptr<const PodResources> current() override { return nullptr; }
};

} // namespace

std::unique_ptr<PodResourcesWatch> watchPodResources(const std::string& /*socket*/,
                                                     std::chrono::milliseconds /*interval*/) {
    logMessage(LogLevel::Error, "--kubernetes.pod-resources is served on Linux only");
    return std::make_unique<NoWatch>();
}
