/*
 * Raises the soft descriptor limit where it can and splits the result.
 */
#include "descriptor_budget.h"

#include <sys/resource.h>

DescriptorBudget descriptorBudget(std::size_t mostConnections) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return splitDescriptors(1024, mostConnections); // the common soft default
    }
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // If raising fails, the split uses the unchanged soft limit, so it never counts on
        // descriptors the process lacks.
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    const std::uint64_t soft =
        limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
    return splitDescriptors(soft, mostConnections);
}
