// The health endpoints' decisions on hand-made poller states.
#include "health.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = PollerState::Clock;

// The bound is three intervals with a floor of 30 s. The two meet at 10 s; at 11 s the product, 33
// s, is the larger and takes over.
TEST(Health, StaleAfterThreeIntervalsButNeverUnder30Seconds) {
    EXPECT_EQ(staleAfter(1s), 30s);
    EXPECT_EQ(staleAfter(10s), 30s);
    EXPECT_EQ(staleAfter(11s), 33s);
    EXPECT_EQ(staleAfter(2min), 6min);
}

// The bound itself still counts as healthy. At a 1 s interval it is 30 s, so an age of 30 s gives
// 200 and 30001 ms gives 503; at 20 s it is 60 s, with 59 s and 61 s on either side.
TEST(Health, HealthyUntilTheLastPublishIsPastTheBound) {
    // A default time point is the clock's epoch. Ages are added to it, so the test reads no real
    // clock and never sleeps.
    const Clock::time_point published{};
    struct Case {
        std::chrono::milliseconds pollInterval;
        std::chrono::milliseconds age;
        int status;
    };
    const Case cases[] = {
        {1s, 0ms, 200},     {1s, 29s, 200},  {1s, 30s, 200},
        {1s, 30001ms, 503}, {20s, 59s, 200}, {20s, 61s, 503},
    };
    for (const Case& c : cases) {
        const auto page =
            healthPage("/-/healthy", {published, c.pollInterval, std::nullopt}, published + c.age);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, c.status) << c.pollInterval.count() << " " << c.age.count();
    }
    // The age is printed with one decimal, and the limit beside it is the computed bound: a 1 s
    // interval yields 30 s.
    const auto stuck = healthPage("/-/healthy", {published, 1s, std::nullopt}, published + 42500ms);
    EXPECT_EQ(stuck->body, "Unhealthy: the poller has published nothing for 42.5 s (more than "
                           "30 s); an NVML call may be hung\n");
}

// Ready once a poll could use NVML, whatever the poller's pace: a stuck
// poller is /-/healthy's to tell, and NVML's failures are not its.
TEST(Health, ReadyWhileTheLatestPollHadNvml) {
    const Clock::time_point now{};
    const char* const missing = "nvmlInit_v2: Library Not Found";
    const std::string notReady =
        "Not ready: NVML cannot be used (nvmlInit_v2: Library Not Found)\n";
    struct Case {
        const char* name;
        bool published;
        const char* nvmlFailure; // null: none
        Clock::duration later;
        int ready;
        std::string readyBody;
        int healthy;
    };
    const Case cases[] = {
        {"BeforeTheFirstPoll", false, nullptr, 0s, 503, "Not ready: no poll published yet\n", 200},
        {"WithNvml", true, nullptr, 0s, 200, "Ready\n", 200},
        {"WithoutNvml", true, missing, 0s, 503, notReady, 200},
        {"StuckWithNvml", true, nullptr, 1h, 200, "Ready\n", 503},
        {"StuckWithoutNvml", true, missing, 1h, 503, notReady, 503},
    };
    // The poll interval stays at its default here, so the one hour of the stuck cases must exceed
    // the bound which that default gives.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PollerState state;
        if (c.published) {
            // BeforeTheFirstPoll and WithNvml differ in this assignment alone, yet expect 503 and
            // 200. A publish at the epoch must therefore not be taken for no publish.
            state.lastPublished = now;
        }
        if (c.nvmlFailure != nullptr) {
            state.nvmlFailure = c.nvmlFailure;
        }
        const auto ready = healthPage("/-/ready", state, now + c.later);
        ASSERT_TRUE(ready);
        EXPECT_EQ(ready->status, c.ready);
        EXPECT_EQ(ready->body, c.readyBody);
        EXPECT_EQ(healthPage("/-/healthy", state, now + c.later)->status, c.healthy);
    }
}

// An empty result tells the caller that the path is not a health page. Matching is exact: a
// trailing slash or another letter case is enough to miss.
TEST(Health, OtherPathsAreNotHealthPages) {
    for (const char* path : {"/", "/metrics", "/-/healthy/", "/-/Ready", "/-/"}) {
        EXPECT_FALSE(healthPage(path, {Clock::time_point{}, 1s, std::nullopt}, Clock::time_point{}))
            << path;
    }
}

} // namespace
