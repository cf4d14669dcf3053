// The health answers of NVML turned into samples and labels, on hand-made
// values.
#include "health.h"

#include <gtest/gtest.h>

namespace {

TEST(ClockEvents, OneSamplePerSupportedReasonOnlyActiveOnesAtOne) {
    std::vector<HealthSample> out;
    // Supported: idle, SW power cap, HW thermal; active: SW power cap, and
    // HW slowdown, which the GPU does not support.
    appendClockEvents(out, 0x004 | 0x008, 0x001 | 0x004 | 0x040);
    const std::vector<HealthSample> want{{Family::clockEvent, {"gpu_idle", {}}, 0},
                                         {Family::clockEvent, {"sw_power_cap", {}}, 1},
                                         {Family::clockEvent, {"hw_thermal_slowdown", {}}, 0}};
    EXPECT_EQ(out, want);
    out.clear();
    appendClockEvents(out, ~0ULL, 0);
    EXPECT_TRUE(out.empty());
}

TEST(PerformanceState, UnknownAndOutOfRangeGiveNoSample) {
    const struct {
        std::uint32_t state;
        bool kept;
    } cases[] = {{0, true}, {8, true}, {15, true}, {16, false}, {32, false}};
    for (const auto& c : cases) {
        const std::optional<HealthSample> s = performanceState(c.state);
        EXPECT_EQ(s.has_value(), c.kept) << c.state;
        if (s) {
            EXPECT_EQ(s->value, c.state);
        }
    }
}

TEST(HealthTexts, VersionsAndModes) {
    EXPECT_EQ(cudaVersionText(12020), "12.2");
    EXPECT_EQ(cudaVersionText(11040), "11.4");
    EXPECT_EQ(cudaVersionText(0), "");
    EXPECT_EQ(cudaVersionText(-1), "");
    EXPECT_EQ(enableStateText(0), "disabled");
    EXPECT_EQ(enableStateText(1), "enabled");
    EXPECT_EQ(enableStateText(2), "");
    EXPECT_EQ(computeModeText(0), "default");
    EXPECT_EQ(computeModeText(3), "exclusive_process");
    EXPECT_EQ(computeModeText(4), "");
}

} // namespace
