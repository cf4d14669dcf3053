/*
 * Passes the caller's connection cap through, with no limit queried.
 */
#include "descriptor_budget.h"

DescriptorBudget descriptorBudget(std::size_t mostConnections) {
    return DescriptorBudget{mostConnections, kMostPidfds};
}
