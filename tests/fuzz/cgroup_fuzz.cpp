// cgroupLabels on any text: every label it gives has its one shape (so that
// it needs no escape and cannot be a part of a name), and comes from the
// text.
#include "cgroup_labels.h"
#include "fuzz_check.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

bool isLowerHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool isId(std::string_view id) {
    return id.size() == 64 && std::all_of(id.begin(), id.end(), isLowerHex);
}

bool isUid(std::string_view uid) {
    if (uid.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < uid.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? uid[i] != '-' : !isLowerHex(uid[i])) {
            return false;
        }
    }
    return true;
}

bool isContainer(std::string_view id) {
    for (const std::string_view scheme : {"containerd://", "cri-o://", "docker://"}) {
        if (id.starts_with(scheme)) {
            return isId(id.substr(scheme.size()));
        }
    }
    return isId(id);
}

bool isJob(std::string_view job) {
    return !job.empty() && job.size() <= 10 && job.front() != '0' &&
           std::all_of(job.begin(), job.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
           std::stoull(std::string(job)) <= 4294967295ULL;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const CgroupLabels labels = cgroupLabels(text);
    FUZZ_REQUIRE(labels.podUid.empty() || isUid(labels.podUid));
    FUZZ_REQUIRE(labels.containerId.empty() || isContainer(labels.containerId));
    FUZZ_REQUIRE(labels.slurmJob.empty() || isJob(labels.slurmJob));
    if (!labels.containerId.empty()) {
        const std::string_view id =
            std::string_view(labels.containerId).substr(labels.containerId.size() - 64);
        FUZZ_REQUIRE(text.find(id) != std::string_view::npos);
    }
    if (!labels.slurmJob.empty()) {
        FUZZ_REQUIRE(text.find("job_" + labels.slurmJob) != std::string_view::npos);
    }
    return 0;
}
