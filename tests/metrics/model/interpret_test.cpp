// The collection's reading of NVML's records, on hand-made input.
#include "interpret.h"
#include "owner_values.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr std::uint64_t kNa = NVML_VALUE_NOT_AVAILABLE;
constexpr std::uint32_t kNoInstance = ~std::uint32_t{0};

nvmlProcessInfo_v2_t info(std::uint32_t pid, std::uint64_t used) {
    return nvmlProcessInfo_v2_t{pid, used, kNoInstance, kNoInstance};
}

UtilizationSample sample(std::uint32_t pid, std::uint64_t stamp, std::uint32_t sm,
                         std::uint32_t mem = 0, std::uint32_t enc = 0, std::uint32_t dec = 0) {
    return UtilizationSample{pid, stamp, sm, mem, enc, dec};
}

TEST(MergeProcessLists, EachPidOnceInAscendingOrder) {
    struct Case {
        const char* name;
        std::vector<nvmlProcessInfo_v2_t> compute;
        std::vector<nvmlProcessInfo_v2_t> graphics;
        std::vector<ListedProcess> merged;
    };
    const std::vector<Case> cases = {
        {"empty", {}, {}, {}},
        {"computeOnly", {info(30, 5), info(10, 7)}, {}, {{10, 7}, {30, 5}}},
        {"graphicsOnly", {}, {info(2, 0)}, {{2, 0}}},
        // Windows WDDM: both lists, no memory figures.
        {"bothNotAvailable",
         {info(7, kNa), info(9, kNa)},
         {info(9, kNa), info(7, kNa), info(8, kNa)},
         {{7, std::nullopt}, {8, std::nullopt}, {9, std::nullopt}}},
        {"figureBeatsNotAvailable", {info(5, kNa)}, {info(5, 100)}, {{5, 100}}},
        {"largerFigureKept", {info(5, 300)}, {info(5, 100)}, {{5, 300}}},
        {"zeroIsAFigure", {info(5, 0)}, {info(5, kNa)}, {{5, 0}}},
        {"pidTwiceInOneList", {info(4, 1), info(4, 2)}, {}, {{4, 2}}},
        {"pidZero", {info(0, 1)}, {}, {{0, 1}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mergeProcessLists(c.compute, c.graphics), c.merged) << c.name;
    }
}

TEST(NewestSamples, NewestValidSamplePerPid) {
    struct Case {
        const char* name;
        std::vector<UtilizationSample> samples;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> pidAndSm;
    };
    const std::vector<Case> cases = {
        {"none", {}, {}},
        {"onePerPid", {sample(20, 1, 2), sample(10, 1, 1)}, {{10, 1}, {20, 2}}},
        {"newestWins", {sample(5, 300, 3), sample(5, 100, 1), sample(5, 200, 2)}, {{5, 3}}},
        {"sameStampLaterInArray", {sample(5, 100, 1), sample(5, 100, 2)}, {{5, 2}}},
        {"exactly100Kept", {sample(5, 1, 100, 100, 100, 100)}, {{5, 100}}},
        {"smAbove100Dropped", {sample(5, 1, 101)}, {}},
        {"memAbove100Dropped", {sample(5, 1, 0, 101)}, {}},
        {"encAbove100Dropped", {sample(5, 1, 0, 0, 4294967295U)}, {}},
        {"decAbove100Dropped", {sample(5, 1, 0, 0, 0, 200)}, {}},
        // An invalid newer sample does not hide a valid older one.
        {"invalidNewerSkipped", {sample(5, 1, 40), sample(5, 9, 101)}, {{5, 40}}},
    };
    for (const Case& c : cases) {
        const std::vector<UtilizationSample> newest = newestSamples(c.samples);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> got;
        got.reserve(newest.size());
        for (const UtilizationSample& s : newest) {
            got.emplace_back(s.pid, s.smUtil);
        }
        EXPECT_EQ(got, c.pidAndSm) << c.name;
    }
}

TEST(DeviceProcesses, UnionOfListedAndSampled) {
    const std::vector<ListedProcess> listed = {{3, 1000}, {5, std::nullopt}, {9, 0}};
    const std::vector<UtilizationSample> newest = {sample(1, 1, 10, 20, 30, 40),
                                                   sample(5, 1, 50, 60, 70, 80)};
    const std::vector<DeviceProcess> got = deviceProcesses(listed, newest);
    ASSERT_EQ(got.size(), 4U);
    EXPECT_EQ(got.capacity(), 4U); // no room kept beyond the list
    EXPECT_EQ(got[0].pid, 1U);     // sampled only: no memory figure
    EXPECT_FALSE(got[0].hasMemory());
    EXPECT_EQ(got[0].smPercent, 10U);
    EXPECT_EQ(got[0].decoderPercent, 40U);
    EXPECT_EQ(got[1].pid, 3U); // listed only: utilization 0
    EXPECT_EQ(got[1].memoryUsed, 1000U);
    EXPECT_EQ(got[1].smPercent, 0U);
    EXPECT_EQ(got[2].pid, 5U); // both
    EXPECT_FALSE(got[2].hasMemory());
    EXPECT_EQ(got[2].memoryPercent, 60U);
    EXPECT_EQ(got[2].encoderPercent, 70U);
    EXPECT_EQ(got[3].pid, 9U);
    EXPECT_TRUE(got[3].hasMemory()); // zero is a figure
    EXPECT_EQ(got[3].memoryUsed, 0U);
    EXPECT_TRUE(deviceProcesses({}, {}).empty());
    // Full percentages survive the small fields.
    const std::vector<UtilizationSample> full = {sample(2, 1, 100, 100, 100, 100)};
    EXPECT_EQ(deviceProcesses({}, full),
              (std::vector<DeviceProcess>{{2, 100, 100, 100, 100, DeviceProcess::kNoMemory}}));
}

TEST(DistinctPids, EveryDevicesPidsOnceAscending) {
    std::vector<GpuMetrics> gpus(3);
    gpus[0].processes = {{4}, {9}, {12}};
    gpus[2].processes = {{1}, {9}, {40}};
    EXPECT_EQ(distinctPids(gpus), (std::vector<std::uint32_t>{1, 4, 9, 12, 40}));
    EXPECT_TRUE(distinctPids({}).empty());
}

// The directory holds what naming decides: NVML's name when it gave a
// non-empty one, else the OS image name; session and user from the OS, none
// for a process it does not know.
TEST(ProcessDirectory, NvmlNameElseImageNameAndFactsOfTheOs) {
    ProcessDirectory d;
    d.add(1, "/usr/bin/python3");
    d.add(2);     // refused by NVML
    d.add(3, ""); // an empty NVML name is no name
    d.add(4);     // unknown to both
    d.add(5, "trainer");
    d.addWith(6, [](std::string& names) { names.append("con").append("verted"); });
    const OwnerValues ana7 = owner({{"user", "ana"}, {"session", "7"}});
    const OwnerValues system = owner({{"session", "0"}});
    const OwnerValues bo2 = owner({{"user", "bo"}, {"session", "2"}});
    const OwnerValues ana2 = owner({{"user", "ana"}, {"session", "2"}});
    d.setFacts(1, ana7, "python3");
    d.setFacts(2, system, "System");
    d.setFacts(3, bo2, "img");
    d.setFacts(6, ana2, "other");
    d.setFacts(8, owner({{"user", "eve"}}), "never-added"); // not a process of the run: ignored
    EXPECT_EQ(d.size(), 6U);

    const OwnerValues none{};
    const struct Case {
        std::uint32_t pid;
        std::string_view name;
        const OwnerValues& owner;
    } cases[] = {
        {1, "/usr/bin/python3", ana7}, {2, "System", system}, {3, "img", bo2}, {4, "", none},
        {5, "trainer", none}, // named by NVML, gone from the OS
        {6, "converted", ana2},        {8, "", none},         {0, "", none},
    };
    for (const Case& c : cases) {
        const ProcessIdentity id = d.find(c.pid);
        EXPECT_EQ(id.name, c.name) << c.pid;
        EXPECT_TRUE(std::equal(id.owner.begin(), id.owner.end(), c.owner.begin())) << c.pid;
    }
    // A walk finds the same as find, for ascending pids with gaps and pids
    // the directory lacks, and for a pid lower than the one before.
    ProcessDirectory::Walk walk(d);
    for (const std::uint32_t pid : {0U, 2U, 3U, 6U, 8U, 1U, 5U, 4U, 9U}) {
        EXPECT_EQ(walk.find(pid), d.find(pid)) << pid;
    }
    EXPECT_EQ(ProcessDirectory::Walk(ProcessDirectory()).find(1), ProcessIdentity());
}

// Owners' values are held once however many processes share them, and each
// process finds its own.
TEST(ProcessDirectory, OwnersAreSharedAndKeptApart) {
    const std::string podA = "3f6a1c2e-8b4d-4e9f-a0b1-c2d3e4f5a6b7";
    const std::string podB = "00000000-0000-4000-8000-000000000000";
    const std::string ctrA = "containerd://" + std::string(64, 'a');
    const std::string ctrB = "cri-o://" + std::string(64, 'b');
    ProcessDirectory d;
    for (std::uint32_t pid = 1; pid <= 7; ++pid) {
        d.add(pid);
    }
    const OwnerValues owners[] = {
        owner({{"user", "ana"}, {"pod_uid", podA}, {"container_id", ctrA}}),
        owner({{"user", "ana"}, {"pod_uid", podA}, {"container_id", ctrA}}),
        owner({{"user", "ana"}, {"pod_uid", podA}, {"container_id", ctrB}}),
        owner({{"user", "ana"}, {"pod_uid", podB}, {"container_id", ctrA}}),
        owner({{"user", "ana"}, {"slurm_job", "42"}}),
        owner({{"user", "bo"}, {"slurm_job", "42"}}),
        owner({{"user", "ana"}}),
    };
    for (std::uint32_t pid = 1; pid <= 7; ++pid) {
        // Each a copy of its own, so that nothing points into the callers'.
        const OwnerValues copy = owners[pid - 1];
        d.setFacts(pid, copy, "x");
    }
    // Too long a value of a label left out when empty: dropped; a user is kept.
    OwnerValues tooLong = owners[6];
    tooLong[2] = std::string(256, 'x');
    d.setFacts(7, tooLong, "x");
    const auto same = [](const ProcessIdentity& id, const OwnerValues& values) {
        return std::equal(id.owner.begin(), id.owner.end(), values.begin());
    };
    for (std::uint32_t pid = 1; pid <= 7; ++pid) {
        EXPECT_TRUE(same(d.find(pid), owners[pid - 1])) << pid;
    }
    EXPECT_EQ(d.find(1).owner[2].data(), d.find(2).owner[2].data());
    EXPECT_NE(d.find(5).owner[0], d.find(6).owner[0]);
    EXPECT_TRUE(same(d.find(99), OwnerValues{}));
    // A copy holds its own.
    const ProcessDirectory copy = d;
    EXPECT_TRUE(same(copy.find(4), owners[3]));
}

TEST(AddError, OneSeriesPerCallTextAndDevice) {
    std::vector<CollectError> errors;
    addError(errors, {"nvmlSystemGetProcessName", "Unknown Error", std::nullopt});
    addError(errors, {"nvmlSystemGetProcessName", "Unknown Error", std::nullopt});
    addError(errors, {"nvmlSystemGetProcessName", "Timeout", std::nullopt});
    addError(errors, {"nvmlSystemGetProcessName", "Unknown Error", 0U});
    EXPECT_EQ(errors.size(), 3U);
}

} // namespace
