// The health endpoints' decisions on hand-made poller states.
#include "health.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = PollerState::Clock;

TEST(Health, StaleAfterThreeIntervalsButNeverUnder30Seconds) {
    EXPECT_EQ(staleAfter(1s), 30s);
    EXPECT_EQ(staleAfter(10s), 30s);
    EXPECT_EQ(staleAfter(11s), 33s);
    EXPECT_EQ(staleAfter(2min), 6min);
}

TEST(Health, HealthyUntilTheLastPublishIsPastTheBound) {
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
        const auto page = healthPage("/-/healthy", {published, c.pollInterval}, published + c.age);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, c.status) << c.pollInterval.count() << " " << c.age.count();
    }
    const auto stuck = healthPage("/-/healthy", {published, 1s}, published + 42500ms);
    EXPECT_EQ(stuck->body, "Unhealthy: the poller has published nothing for 42.5 s (more than "
                           "30 s); an NVML call may be hung\n");
}

TEST(Health, ReadyOnceTheFirstPollIsPublished) {
    const Clock::time_point now{};
    EXPECT_EQ(healthPage("/-/ready", {std::nullopt, 1s}, now)->status, 503);
    EXPECT_EQ(healthPage("/-/ready", {now, 1s}, now)->status, 200);
    // Ready stays ready when the poller is stuck: liveness says so.
    EXPECT_EQ(healthPage("/-/ready", {now, 1s}, now + 1h)->status, 200);
}

TEST(Health, OtherPathsAreNotHealthPages) {
    for (const char* path : {"/", "/metrics", "/-/healthy/", "/-/Ready", "/-/"}) {
        EXPECT_FALSE(healthPage(path, {Clock::time_point{}, 1s}, Clock::time_point{})) << path;
    }
}

} // namespace
