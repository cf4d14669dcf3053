// The split of the descriptor limit: the reserve kept whole, connections a
// quarter of the rest within their bounds, pidfds what remains, never more
// than the limit in all.
#include "descriptor_budget.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(DescriptorBudget, SplitsTheLimitAfterTheReserve) {
    struct Case {
        std::uint64_t limit;
        std::size_t mostConnections;
        std::size_t connections;
        std::size_t pidfds;
    };
    const Case cases[] = {
        {1024, 512, 232, 696},            // the common soft limit: 96 + 232 + 696
        {4096, 512, 512, 3488},           // connections at their cap
        {524288, 512, 512, 523680},       // systemd's hard default
        {1024, 100, 100, 828},            // a lower cap asked for
        {128, 512, 16, 16},               // few: the fewest connections
        {100, 512, 16, 0},                // under the reserve's needs: no pidfds
        {0, 512, 16, 0},                  // no limit read
        {UINT64_MAX, 512, 512, 1U << 20}, // unlimited: pidfds at their cap
        {1024, 0, 1, 927},                // a cap of 0 still lets one in
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        const DescriptorBudget b = splitDescriptors(c.limit, c.mostConnections);
        EXPECT_EQ(b.connections, c.connections);
        EXPECT_EQ(b.pidfds, c.pidfds);
        if (c.limit >= kDescriptorReserve + kFewestConnections) {
            EXPECT_LE(kDescriptorReserve + b.connections + b.pidfds, c.limit);
        }
    }
}

} // namespace
