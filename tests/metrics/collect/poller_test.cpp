// The long-running mode's poller in the test's own process, against the GPU
// stand-in loaded as NVML, on the stand-in's clock set by hand: a poll at
// stand-in time T ms is a poll at steady time kBase + T and wall time 0 on
// the stand-in's clock plus T.
#include "poller.h"
#include "scenario_builder.h"
#include "standin_control.h"

#include <gtest/gtest.h>

#include "exposition.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// Pids no OS process has (see tests/metrics/run/e2e_test.cpp).
constexpr std::uint32_t kTrainer = 99999999;

const Poller::Clock::time_point kBase = Poller::Clock::time_point{} + 1000h;

class PollerTest : public testing::Test {
  protected:
    // Makes scenario the one in force, the stand-in's clock at 0.
    void load(const std::string& scenario) {
        const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        const std::filesystem::path path = std::filesystem::path(COLLECT_WORK_DIR) /
                                           (name + std::to_string(loads_++) + ".scenario");
        std::ofstream(path, std::ios::binary) << scenario;
        standInScenario(path.string());
    }

    // A poll at stand-in time ms.
    static Collection pollAt(Poller& poller, std::uint64_t ms) {
        standInClock(ms);
        return poller.poll(kBase + Ms(ms), standInEpochAtZero() + ms * 1000);
    }

  private:
    int loads_ = 0;
};

// The SM busy time credited to the owners of uuid, percent-microseconds.
std::uint64_t smOf(const Poller& poller, const std::string& uuid) {
    std::uint64_t sum = 0;
    for (const UsageRow& row : poller.usage().rows()) {
        if (row.owner.uuid == uuid) {
            sum += row.counters.smPercentMicroseconds;
        }
    }
    return sum;
}

const std::string kUuid0 = "GPU-00000000-0000-0000-0000-000000000000";

// A trainer busy at 50 % SM on device 0 from the start.
ScenarioBuilder busyTrainer() {
    ScenarioBuilder s;
    s.device(0, "memory", 0, 1000, 500, 500)
        .device(0, "process", kTrainer, 0, "end", 4096)
        .device(0, "busy", kTrainer, 0, "end", 50, 0, 0, 0);
    return s;
}

// Polls that fail while NVML is gone wait 1, 2, 4, ... intervals, at most
// 30 s, and ask NVML nothing before their time; the first that succeeds
// brings back the interval.
TEST_F(PollerTest, BacksOffWhileNvmlIsGoneAndRecovers) {
    load(busyTrainer().line("outage 1000 150000"));
    Poller poller(100ms, 1h);
    EXPECT_TRUE(pollAt(poller, 0).up);

    std::uint64_t at = 1000;
    const Collection lost = pollAt(poller, at);
    EXPECT_FALSE(lost.up);
    EXPECT_TRUE(lost.gpus.empty());
    std::vector<std::uint64_t> waits;
    Collection c;
    do {
        const std::uint64_t next =
            static_cast<std::uint64_t>((poller.nextPoll(kBase + Ms(at)) - kBase) / 1ms);
        waits.push_back(next - at);
        // Halfway there: the same failure, nothing asked.
        const Collection early = pollAt(poller, at + (next - at) / 2);
        EXPECT_FALSE(early.up);
        at = next;
        c = pollAt(poller, at);
        if (!c.up && waits.size() > 1) {
            EXPECT_EQ(early.errors, c.errors);
            ASSERT_EQ(c.errors.size(), 1U);
            EXPECT_EQ(c.errors[0],
                      (CollectError{"nvmlInit_v2", "Driver Not Loaded", std::nullopt}));
        }
    } while (!c.up && waits.size() < 20);
    const std::vector<std::uint64_t> expected = {100,   200,   400,   800,   1600,  3200, 6400,
                                                 12800, 25600, 30000, 30000, 30000, 30000};
    EXPECT_EQ(waits, expected);
    EXPECT_TRUE(c.up);
    EXPECT_EQ(at, 172100U);
    ASSERT_EQ(c.gpus.size(), 1U);
    EXPECT_EQ(poller.nextPoll(kBase + Ms(at)), kBase + Ms(at + 100));
}

// After NVML comes back with another GPU at the same index, that GPU starts
// afresh: its counters begin with its own first samples and rows; the old
// GPU's owner keeps its time. The same GPU carries on from its last poll.
// (The first device sample of a GPU only starts its chain: the trainer is
// credited from 100 ms on, its row at 200 ms being the first one covered.)
TEST_F(PollerTest, AnotherGpuAtTheIndexStartsAfresh) {
    struct Case {
        const char* name;
        std::string uuid;
        std::uint64_t afterReload; // the trainer's SM time on uuid after the reload
    };
    const std::string other = "GPU-11111111-1111-1111-1111-111111111111";
    const Case cases[] = {
        {"SameGpu", kUuid0, 50ULL * 300'000},
        {"OtherGpu", other, 50ULL * 100'000},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        load(busyTrainer());
        Poller poller(100ms, 1h);
        for (const std::uint64_t t : {0, 100, 200, 300}) {
            ASSERT_TRUE(pollAt(poller, t).up);
        }
        EXPECT_EQ(smOf(poller, kUuid0), 50U * 200'000);
        // The driver reloaded: the open session's calls fail, and the next
        // one finds the GPU the scenario now gives.
        load(busyTrainer().device(0, "uuid", 0, quoted(k.uuid)));
        EXPECT_FALSE(pollAt(poller, 400).up);
        ASSERT_TRUE(pollAt(poller, 500).up);
        ASSERT_TRUE(pollAt(poller, 600).up);
        if (k.uuid == kUuid0) {
            EXPECT_EQ(smOf(poller, kUuid0), 50ULL * 200'000 + k.afterReload);
        } else {
            EXPECT_EQ(smOf(poller, kUuid0), 50U * 200'000);
            EXPECT_EQ(smOf(poller, k.uuid), k.afterReload);
        }
    }
}

// A poll long after the previous one (a stopped exporter) credits the time
// that passed, as the rows and the device's samples say.
TEST_F(PollerTest, ALatePollCreditsTheTimeThatPassed) {
    load(busyTrainer());
    Poller poller(100ms, 1h);
    ASSERT_TRUE(pollAt(poller, 0).up);
    ASSERT_TRUE(pollAt(poller, 100).up);
    EXPECT_EQ(smOf(poller, kUuid0), 0U);
    ASSERT_TRUE(pollAt(poller, 10'000).up);
    EXPECT_EQ(smOf(poller, kUuid0), 50U * 9'900'000);
    ASSERT_TRUE(pollAt(poller, 10'100).up);
    EXPECT_EQ(smOf(poller, kUuid0), 50U * 10'000'000);
}

// The device's energy never goes down and counts each joule once: a counter
// restarted from 0 (a driver reload) counts its new reading as the energy
// since; a reading a little behind the one before adds nothing, the energy
// counted on from the higher one.
TEST_F(PollerTest, EnergyNeverGoesDownAndCountsOnce) {
    struct Case {
        const char* name;
        std::string line;
        std::uint64_t total; // millijoules after 2 s
    };
    // 100 W plus 200 W x 50 % busy: 200 mJ a millisecond, 20 J a poll.
    const Case cases[] = {
        // Less the 100 ms between the last reading before the reset and it.
        {"counter restarted", ScenarioBuilder().device(0, "energy-reset", 1000), 200ULL * 1900},
        {"a reading behind", ScenarioBuilder().device(0, "energy-dip", 1000, 1100, 25'000),
         200ULL * 2000},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        load(busyTrainer().device(0, "power", 100, 300).add(k.line));
        Poller poller(100ms, 1h);
        std::optional<std::uint64_t> before;
        for (std::uint64_t t = 0; t <= 2000; t += 100) {
            const Collection c = pollAt(poller, t);
            ASSERT_EQ(c.deviceUsage.size(), 1U);
            ASSERT_TRUE(c.deviceUsage[0].energyMillijoules.has_value());
            if (before) {
                EXPECT_GE(*c.deviceUsage[0].energyMillijoules, *before) << t;
            }
            before = c.deviceUsage[0].energyMillijoules;
        }
        EXPECT_EQ(*before, k.total);
    }
}

// A GPU that leaves and comes back at the same index (NVML opened again
// while it is away, and again after) carries on with its own counters; the
// other GPU is not disturbed.
TEST_F(PollerTest, AGpuThatComesBackKeepsItsCounters) {
    load(busyTrainer()
             .device(1, "power", 100, 100)
             .device(1, "absent", 1000, 3000)
             .line("outage", 1000, 1100)
             .line("outage", 3000, 3100));
    Poller poller(100ms, 1h);
    std::optional<std::uint64_t> energy;
    std::vector<std::size_t> gpus;
    for (std::uint64_t t = 0; t <= 5000; t += 100) {
        const Collection c = pollAt(poller, t);
        gpus.push_back(c.gpus.size());
        for (const DeviceUsage& u : c.deviceUsage) {
            if (u.gpu == 1) {
                ASSERT_TRUE(u.energyMillijoules.has_value());
                if (energy) {
                    EXPECT_GE(*u.energyMillijoules, *energy) << t;
                }
                energy = u.energyMillijoules;
            }
        }
    }
    EXPECT_EQ(gpus[5], 2U);
    EXPECT_EQ(gpus[20], 1U) << "the GPU was never away";
    EXPECT_EQ(gpus[50], 2U) << "the GPU never came back";
    // 100 W over the 5 s, the time away included (the counter ran on).
    EXPECT_EQ(energy, 100U * 5000);
}

// The wall clock stepping back 3 s (the driver's time stamps with it) does
// not stall the counters: they count on from the step, losing about one
// sample, where they used to wait 3 s for the stamps to pass the old ones.
TEST_F(PollerTest, TimeStampsSteppingBackDoNotStallTheCounters) {
    load(busyTrainer().line("clock-step", 1000, 3000));
    Poller poller(100ms, 1h);
    std::uint64_t device = 0;
    for (std::uint64_t t = 0; t <= 3000; t += 100) {
        const Collection c = pollAt(poller, t);
        ASSERT_TRUE(c.up) << t;
        ASSERT_EQ(c.deviceUsage.size(), 1U);
        const std::uint64_t busy = c.deviceUsage[0].busyPercentMicroseconds[0].value_or(0);
        EXPECT_GE(busy, device) << t;
        device = busy;
    }
    EXPECT_EQ(device, 50U * 2800'000);
    EXPECT_EQ(smOf(poller, kUuid0), 50U * 2800'000);
}

// --usage.labels: owners differ only in the labels that key them. Two
// processes of one user in two sessions are two owners by default, one by
// user alone; their time and processes add up.
TEST_F(PollerTest, OwnersAreKeyedByTheLabelsChosen) {
    constexpr std::uint32_t kOther = 99999997;
    for (const OwnerLabelSet labels : {kAllOwnerLabels, parseOwnerLabels("user").value()}) {
        load(busyTrainer()
                 .device(0, "process", kOther, 0, "end", 4096)
                 .device(0, "busy", kOther, 0, "end", 20, 0, 0, 0));
        Poller poller(100ms, 1h, labels,
                      [](std::span<const std::uint32_t> pids,
                         const ProcessFactsSink& found) -> std::vector<std::uint32_t> {
                          for (const std::uint32_t pid : pids) {
                              ProcessFacts f;
                              f.user = "ana";
                              f.sessionId = pid;
                              f.startTime = 1;
                              found(pid, f);
                          }
                          return {};
                      });
        for (const std::uint64_t t : {0, 100, 200, 300}) {
            ASSERT_TRUE(pollAt(poller, t).up);
        }
        const std::vector<UsageRow> rows = poller.usage().rows();
        if (labels == kAllOwnerLabels) {
            ASSERT_EQ(rows.size(), 2U);
            EXPECT_EQ(rows[0].owner.value("session"), std::to_string(kOther));
            EXPECT_EQ(rows[0].counters.smPercentMicroseconds, 20U * 200'000);
        } else {
            ASSERT_EQ(rows.size(), 1U);
            EXPECT_EQ(rows[0].owner.value("user"), "ana");
            EXPECT_EQ(rows[0].owner.value("session"), "");
            EXPECT_EQ(rows[0].counters.smPercentMicroseconds, 70U * 200'000);
            EXPECT_EQ(rows[0].counters.processes, 2U);
        }
    }
}

// A day of a Linux host's short jobs, each its own session as cron and ssh
// make them, on 8 GPUs, compressed 60 times (a minute of the day is a second
// here): a minutely cron job on one GPU, a health check every 5 minutes on
// all 8, 400 ssh commands.
constexpr unsigned int kDayGpus = 8;
constexpr std::uint64_t kDayMinutes = 24ULL * 60;

std::string dayOfShortJobs() {
    ScenarioBuilder day;
    std::uint32_t pid = 10'000'000;
    for (unsigned int g = 0; g < kDayGpus; ++g) {
        day.device(g, "memory", 0, 1000, 500, 500);
    }
    const auto job = [&](std::uint64_t minute, unsigned int gpu) {
        day.device(gpu, "process", pid++, minute * 1000, minute * 1000 + 1000, 4096);
    };
    for (std::uint64_t m = 0; m < kDayMinutes; ++m) {
        job(m, static_cast<unsigned int>(m % kDayGpus));
        for (unsigned int g = 0; m % 5 == 0 && g < kDayGpus; ++g) {
            job(m, g);
        }
        if (m % 18 < 5) {
            job(m, static_cast<unsigned int>((m / 3) % kDayGpus));
        }
    }
    return day;
}

std::size_t usageSeries(const std::string& text) {
    std::size_t series = 0;
    for (std::size_t at = text.find("\nkorvane_usage_"); at != std::string::npos;
         at = text.find("\nkorvane_usage_", at + 1)) {
        ++series;
    }
    return series;
}

// Each job's process of one of 4 users, leading a session of its own.
std::vector<std::uint32_t> ownSessions(std::span<const std::uint32_t> pids,
                                       const ProcessFactsSink& found) {
    for (const std::uint32_t p : pids) {
        ProcessFacts f;
        f.user = "user" + std::to_string(p % 4);
        f.sessionId = p;
        f.startTime = 1;
        found(p, f);
    }
    return {};
}

// The figures of the documentation's default usage labels, polled every
// second with --usage.retention 15 s for 15 m. Run with
// --gtest_also_run_disabled_tests.
TEST_F(PollerTest, DISABLED_ADayOfShortJobs) {
    const std::string day = dayOfShortJobs();
    for (const std::string labels :
         {"user,session,pod_uid,container_id,slurm_job", "user,pod_uid,container_id,slurm_job"}) {
        load(day);
        Poller poller(1000ms, 15s, parseOwnerLabels(labels).value(), ownSessions);
        std::set<OwnerKey> everyOwner;
        std::size_t peakOwners = 0;
        std::string peakText;
        for (std::uint64_t m = 0; m < kDayMinutes; ++m) {
            const Collection c = pollAt(poller, m * 1000 + 500);
            const std::vector<UsageRow> rows = poller.usage().rows();
            for (const UsageRow& row : rows) {
                everyOwner.insert(row.owner);
            }
            if (rows.size() > peakOwners) {
                peakOwners = rows.size();
                peakText = exposition(c, &rows);
            }
        }
        std::cout << labels << ": " << everyOwner.size() << " owners a day, at most " << peakOwners
                  << " at once, " << usageSeries(peakText) << " usage series in an exposition of "
                  << peakText.size() << " bytes at the peak\n";
    }
}

// While the OS cannot be read (a descriptor shortage), a process that
// appears gets no owner: nothing is credited to an empty user, and once its
// facts are read it is counted once, under its real owner. A known process
// whose check could not tell keeps its owner and is not counted again.
TEST_F(PollerTest, AProcessUnreadInAShortageGetsItsRealOwnerOnce) {
    constexpr std::uint32_t kLate = 99999997;
    load(busyTrainer()
             .device(0, "process", kLate, 200, "end", 4096)
             .device(0, "busy", kLate, 200, "end", 20, 0, 0, 0));
    bool shortage = false;
    Poller poller(100ms, 1h, kAllOwnerLabels,
                  [&shortage](std::span<const std::uint32_t> pids,
                              const ProcessFactsSink& found) -> std::vector<std::uint32_t> {
                      if (shortage) {
                          return {pids.begin(), pids.end()};
                      }
                      for (const std::uint32_t pid : pids) {
                          ProcessFacts f;
                          f.user = pid == kTrainer ? "ana" : "ben";
                          f.sessionId = pid;
                          f.startTime = 1;
                          found(pid, f);
                      }
                      return {};
                  });
    for (const std::uint64_t t : {0, 100, 200, 300, 400, 500, 600, 700}) {
        shortage = t >= 100 && t <= 400;
        ASSERT_TRUE(pollAt(poller, t).up);
        for (const UsageRow& row : poller.usage().rows()) {
            EXPECT_FALSE(row.owner.value("user").empty()) << "credited to no one at " << t;
        }
    }
    std::map<std::string, UsageCounters> owners;
    for (const UsageRow& row : poller.usage().rows()) {
        owners[std::string(row.owner.value("user"))] = row.counters;
    }
    ASSERT_EQ(owners.size(), 2U);
    EXPECT_EQ(owners["ana"].processes, 1U);
    EXPECT_EQ(owners["ben"].processes, 1U);
    EXPECT_GT(owners["ben"].smPercentMicroseconds, 0U);
}

} // namespace
