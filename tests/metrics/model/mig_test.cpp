// MIG devices in the model: their profile names, and their families in the
// exposition (the whole text of the MIG part compared).
#include "exposition.h"
#include "mig.h"
#include "owner_values.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks how MIG devices are named and written out. The naming test feeds NVML slice counts and
// memory sizes to migProfileName and compares the whole name. The exposition test builds one GPU
// with two MIG devices and three usage rows, renders them once, and compares the text from the
// first MIG sample to the end, so the order of families and rows counts as much as the figures.
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// A MIG profile's name from the attributes and the parent's memory.
TEST(MigProfileName, FromSlicesAndMemory) {
    struct Case {
        std::uint32_t gpuSlices;
        std::uint32_t computeSlices;
        std::uint64_t mib;
        std::uint64_t parentMiB;
        const char* name;
    };
    // The first case has 4864 MiB, which is 4.75 GiB and is named 5gb. The 80896 MiB case is
    // exactly 79 GiB yet named 80gb, so rounding to whole GiB is not enough and the parent's size
    // has to count. Fewer compute slices than GPU slices put "1c." in front, and a parent size of
    // 0 gives an empty name.
    const Case cases[] = {
        {1, 1, 4864, 40960, "1g.5gb"},     {2, 2, 9856, 40960, "2g.10gb"},
        {3, 3, 19968, 40960, "3g.20gb"},   {7, 7, 40192, 40960, "7g.40gb"},
        {1, 1, 9856, 81920, "1g.10gb"},    {7, 7, 80896, 81920, "7g.80gb"},
        {2, 1, 9856, 40960, "1c.2g.10gb"}, {1, 1, 4864, 0, ""},
    };
    for (const Case& c : cases) {
        nvmlDeviceAttributes_t attributes{};
        attributes.gpuInstanceSliceCount = c.gpuSlices;
        attributes.computeInstanceSliceCount = c.computeSlices;
        attributes.memorySizeMB = c.mib;
        // The attributes carry MiB but the parent's memory is passed in bytes, hence the factor on
        // one side only.
        EXPECT_EQ(migProfileName(attributes, c.parentMiB * kMiB), c.name) << c.mib;
    }
}

// Each MIG device's gauges under its parent's gpu and uuid, its processes
// with their owners; its owners' counters apart from the whole GPU's, busy
// time only where measured.
TEST(MigExposition, DevicesProcessesAndOwners) {
    Collection c;
    // The comparison below runs to the end of the text, so a family written after the MIG ones
    // would break it.
    c.collectors.set(Collector::health, false);
    GpuMetrics g;
    g.index = 1;
    g.uuid = "GPU-a";
    g.migMode = true;
    MigDevice m;
    m.id = MigIdentity{"MIG-x", 3, 0, "2g.10gb", true};
    m.memoryTotal = 9856 * kMiB;
    m.memoryUsed = 1000;
    m.memoryFree = m.memoryTotal - 1000;
    m.processes = {DeviceProcess{42, 0, 0, 0, 0, 1000}};
    // Copied before its id and processes change, so both devices show the same memory figures
    // while only MIG-x has a process row.
    MigDevice unmeasured = m;
    unmeasured.id = MigIdentity{"MIG-y", 4, 1, "1c.2g.10gb", false};
    unmeasured.processes.clear();
    g.mig = {m, unmeasured};
    c.gpus.push_back(g);
    c.processes.add(42, "train");
    c.processes.setFacts(42, owner({{"user", "ana"}, {"session", "7"}}), "");

    const OwnerLabelSet labels = parseOwnerLabels("user").value_or(0);
    // Busy time is in percent-microseconds: 100'000'000 is 100 percent for one second and is
    // written as 1, 50'000'000 as 0.5.
    const auto row = [&](std::optional<MigIdentity> mig, std::uint64_t busy) {
        UsageRow r;
        r.owner.gpu = 1;
        r.owner.uuid = "GPU-a";
        r.owner.labels = labels;
        r.owner.values = owner({{"user", "ana"}});
        r.owner.mig = std::move(mig);
        r.counters.smPercentMicroseconds = busy;
        r.counters.memoryByteSeconds = 5;
        return r;
    };
    // One owner three times: on the whole GPU, on the measured device and on the unmeasured one.
    // The last has a memory line below but no busy line, not even a 0.
    const std::vector<UsageRow> usage = {row(std::nullopt, 100'000'000), row(m.id, 50'000'000),
                                         row(unmeasured.id, 0)};
    const std::string text = exposition(c, &usage);
    const std::string x = "gpu=\"1\",uuid=\"GPU-a\",mig_uuid=\"MIG-x\",gpu_instance=\"3\","
                          "compute_instance=\"0\",mig_profile=\"2g.10gb\"";
    const std::string y = "gpu=\"1\",uuid=\"GPU-a\",mig_uuid=\"MIG-y\",gpu_instance=\"4\","
                          "compute_instance=\"1\",mig_profile=\"1c.2g.10gb\"";
    const std::string want =
        "korvane_mig_memory_total_bytes{" + x + "} 10334765056\n" +
        "korvane_mig_memory_total_bytes{" + y + "} 10334765056\n" +
        "# HELP korvane_mig_memory_free_bytes The MIG device's free memory.\n"
        "# TYPE korvane_mig_memory_free_bytes gauge\n"
        "korvane_mig_memory_free_bytes{" +
        x + "} 10334764056\n" + "korvane_mig_memory_free_bytes{" + y + "} 10334764056\n" +
        "# HELP korvane_mig_memory_used_bytes The MIG device's used memory.\n"
        "# TYPE korvane_mig_memory_used_bytes gauge\n"
        "korvane_mig_memory_used_bytes{" +
        x + "} 1000\n" + "korvane_mig_memory_used_bytes{" + y + "} 1000\n" +
        "# HELP korvane_mig_process_memory_used_bytes Memory the process holds on the MIG "
        "device.\n"
        "# TYPE korvane_mig_process_memory_used_bytes gauge\n"
        "korvane_mig_process_memory_used_bytes{" +
        x + ",pid=\"42\",session=\"7\",user=\"ana\"} 1000\n" +
        "# HELP korvane_mig_usage_sm_busy_seconds_total " +
        std::string(familyInfo(Family::migUsageSmBusy).help) + "\n" +
        "# TYPE korvane_mig_usage_sm_busy_seconds_total counter\n"
        "korvane_mig_usage_sm_busy_seconds_total{" +
        x + ",user=\"ana\"} 0.5\n" + "# HELP korvane_mig_usage_memory_used_byte_seconds_total " +
        std::string(familyInfo(Family::migUsageMemoryUsed).help) + "\n" +
        "# TYPE korvane_mig_usage_memory_used_byte_seconds_total counter\n"
        "korvane_mig_usage_memory_used_byte_seconds_total{" +
        x + ",user=\"ana\"} 5\n" + "korvane_mig_usage_memory_used_byte_seconds_total{" + y +
        ",user=\"ana\"} 5\n";
    // The brace makes this find the first sample rather than the HELP or TYPE line, which is why
    // the expected text starts without those two for this family.
    const std::size_t from = text.find("korvane_mig_memory_total_bytes{");
    // Has to stop the test here, since substr throws when given npos as its start.
    ASSERT_NE(from, std::string::npos) << text;
    EXPECT_EQ(text.substr(from), want);
    // The whole GPU's owner stays in the GPU's families, alone.
    EXPECT_NE(
        text.find("korvane_usage_sm_busy_seconds_total{gpu=\"1\",uuid=\"GPU-a\",user=\"ana\"} 1\n"),
        std::string::npos);
    EXPECT_EQ(text.find("korvane_usage_sm_busy_seconds_total{gpu=\"1\",uuid=\"GPU-a\",mig"),
              std::string::npos);
}

} // namespace
