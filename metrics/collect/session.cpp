#include "session.h"

#include "interpret.h"
#include "nvml_library.h"

#include <algorithm>
#include <string>

void recordLibraryMissing(Collection& c) {
    c.up = false;
    c.nvmlOpen = false;
    addError(c.errors,
             CollectError{"nvmlInit_v2", std::string(kLibraryNotFoundText), std::nullopt});
}

std::optional<unsigned int> openSession(NvmlReads& reads) {
    nvmlReturn_t status = nvmlInit_v2();
    if (status != NVML_SUCCESS) {
        reads.fail("nvmlInit_v2", status, std::nullopt, true);
        return std::nullopt;
    }
    unsigned int count = 0;
    status = nvmlDeviceGetCount_v2(&count);
    if (status != NVML_SUCCESS) {
        reads.fail("nvmlDeviceGetCount_v2", status, std::nullopt, true);
        closeSession();
        return std::nullopt;
    }
    return std::min(count, kMostDevices);
}

void closeSession() {
    (void)nvmlShutdown();
}

CollectionTiming::CollectionTiming(Collection& c, std::uint64_t epochMicros)
    : c_(c), started_(Clock::now()) {
    c_.timestampMicroseconds = epochMicros;
}

CollectionTiming::CollectionTiming(Collection& c) : CollectionTiming(c, microsecondsSinceEpoch()) {}

void CollectionTiming::finish() {
    c_.durationNanoseconds = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started_).count());
}
