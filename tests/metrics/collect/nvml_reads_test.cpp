// A sample's percent rounded without libm: the same whole as std::lround at
// every whole and half from 0 to 100 and at the doubles either side of them.
#include "nvml_reads.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

TEST(NearestPercent, AgreesWithLroundAtEveryHalfAndItsNeighbours) {
    std::vector<double> values;
    for (int k = 0; k <= 100; ++k) {
        for (const double at : {static_cast<double>(k), k + 0.5}) {
            values.push_back(at);
            values.push_back(std::nextafter(at, -1.0));
            values.push_back(std::nextafter(at, 101.0));
        }
    }
    for (const double v : values) {
        if (v < 0 || v > 100) {
            continue;
        }
        EXPECT_EQ(nearestPercent(v), static_cast<std::uint32_t>(std::lround(v))) << v;
    }
    // Where adding a half in doubles would round up.
    EXPECT_EQ(nearestPercent(0.49999999999999994), 0U);
}

} // namespace
