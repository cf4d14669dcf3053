/*
 * Divides a descriptor limit between connections and pidfds.
 */
#include "descriptor_budget.h"

#include <algorithm>

// With a limit of 1024, 928 remain after the reserve: 232 for connections if mostConnections
// allows, then 696 for pidfds. Connections never fall below 1.
DescriptorBudget splitDescriptors(std::uint64_t limit, std::size_t mostConnections) {
    const std::uint64_t shared = limit > kDescriptorReserve ? limit - kDescriptorReserve : 0;
    DescriptorBudget budget;
    budget.connections = static_cast<std::size_t>(
        std::min<std::uint64_t>(std::max<std::uint64_t>(shared / 4, kFewestConnections),
                                std::max<std::size_t>(mostConnections, 1)));
    const std::uint64_t rest = shared > budget.connections ? shared - budget.connections : 0;
    budget.pidfds = static_cast<std::size_t>(std::min<std::uint64_t>(rest, kMostPidfds));
    return budget;
}
