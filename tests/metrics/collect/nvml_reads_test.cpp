// A sample's percent rounded without libm, as the C standard defines
// lround: to the nearest whole, halves away from zero, checked at every
// whole and half from 0 to 100 and at the doubles either side of them
// (MinGW's own lround rounds the double just below a half up).
#include "nvml_reads.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(NearestPercent, RoundsToTheNearestWholeAndHalvesUpAtEveryBoundary) {
    for (std::uint32_t k = 0; k <= 100; ++k) {
        const double whole = k;
        const double half = k + 0.5;
        EXPECT_EQ(nearestPercent(whole), k) << whole;
        EXPECT_EQ(nearestPercent(std::nextafter(whole, 101.0)), k) << whole << "+";
        if (k > 0) {
            EXPECT_EQ(nearestPercent(std::nextafter(whole, -1.0)), k) << whole << "-";
        }
        if (k < 100) {
            EXPECT_EQ(nearestPercent(std::nextafter(half, -1.0)), k) << half << "-";
            EXPECT_EQ(nearestPercent(half), k + 1) << half;
            EXPECT_EQ(nearestPercent(std::nextafter(half, 101.0)), k + 1) << half << "+";
        }
    }
}

} // namespace
