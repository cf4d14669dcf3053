// The driver's outages, recoveries and lost GPUs: each said once over a run
// of hand-made polls, never at every poll.
#include "driver_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

GpuMetrics gpu(unsigned int index) {
    GpuMetrics g;
    g.index = index;
    g.uuid = "GPU-" + std::to_string(index);
    return g;
}

Collection open(const std::vector<unsigned int>& indices, std::vector<CollectError> errors = {}) {
    Collection c;
    for (const unsigned int i : indices) {
        c.gpus.push_back(gpu(i));
    }
    c.errors = std::move(errors);
    c.up = c.errors.empty();
    return c;
}

Collection closed(const std::string& call, const std::string& error) {
    Collection c;
    c.up = false;
    c.errors = {{call, error, std::nullopt}};
    return c;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

TEST(DriverEvents, AnOutageAndItsRecoveryOnceEach) {
    DriverEvents events;
    EXPECT_EQ(events.observe(true, open({0, 1})),
              (std::vector<DriverEvent>{{LogLevel::Info, "NVML opened", Fields{{"gpus", "2"}}}}));
    EXPECT_TRUE(events.observe(true, open({0, 1})).empty());

    const Collection down = closed("nvmlInit_v2", "Driver Not Loaded");
    EXPECT_EQ(events.observe(false, down),
              (std::vector<DriverEvent>{
                  {LogLevel::Warn, "NVML unavailable",
                   Fields{{"call", "nvmlInit_v2"}, {"error", "Driver Not Loaded"}}}}));
    // Polls of the outage, even failing otherwise, say nothing more; nor is
    // a GPU lost while NVML is away.
    EXPECT_TRUE(events.observe(false, down).empty());
    EXPECT_TRUE(events.observe(false, closed("nvmlDeviceGetCount_v2", "Unknown Error")).empty());

    EXPECT_EQ(events.observe(true, open({0, 1})),
              (std::vector<DriverEvent>{
                  {LogLevel::Info, "NVML available again", Fields{{"gpus", "2"}}}}));
    EXPECT_TRUE(events.observe(true, open({0, 1})).empty());
    // A second outage is said again.
    EXPECT_EQ(events.observe(false, down).size(), 1U);
}

TEST(DriverEvents, ALostGpuOnceAndItsReturn) {
    DriverEvents events;
    (void)events.observe(true, open({0, 1}));
    const Collection failing = open({0}, {{"nvmlDeviceGetMemoryInfo", "GPU is lost", 1}});
    EXPECT_EQ(events.observe(true, failing),
              (std::vector<DriverEvent>{{LogLevel::Warn, "GPU lost",
                                         Fields{{"gpu", "1"},
                                                {"uuid", "GPU-1"},
                                                {"call", "nvmlDeviceGetMemoryInfo"},
                                                {"error", "GPU is lost"}}}}));
    EXPECT_TRUE(events.observe(true, failing).empty());
    EXPECT_TRUE(events.observe(true, open({0})).empty());
    EXPECT_EQ(events.observe(true, open({0, 1})),
              (std::vector<DriverEvent>{
                  {LogLevel::Info, "GPU back", Fields{{"gpu", "1"}, {"uuid", "GPU-1"}}}}));
    EXPECT_TRUE(events.observe(true, open({0, 1})).empty());
}

// After an outage the devices are compared with those seen before it: one
// that did not come back is lost, without a cause.
TEST(DriverEvents, AGpuMissingAfterAnOutageIsLost) {
    DriverEvents events;
    (void)events.observe(true, open({0, 1}));
    (void)events.observe(false, closed("nvmlInit_v2", "Unknown Error"));
    EXPECT_EQ(events.observe(true, open({0})),
              (std::vector<DriverEvent>{
                  {LogLevel::Info, "NVML available again", Fields{{"gpus", "1"}}},
                  {LogLevel::Warn, "GPU lost", Fields{{"gpu", "1"}, {"uuid", "GPU-1"}}}}));
}

} // namespace
