// The usage counters against a timeline's truth, under each of the three
// models of how the driver keeps and answers per-process records (A: rows
// are the newest record, a record every sample period; B: rows are the mean
// of the records since the last call; C: as B, records 0.3 to 7 s apart, each
// the share since the one before). The poller runs in the test's process on
// the stand-in's clock set by hand, so a minute of polls takes milliseconds.
#include "poller.h"
#include "scenario.h"
#include "scenario_builder.h"
#include "standin_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

enum class Model { A, B, C };

const char* nameOf(Model m) {
    return m == Model::A ? "A" : m == Model::B ? "B" : "C";
}

// A job on device 0: listed over [from, to) ms, busy at sm % over its bursts.
struct Job {
    std::uint32_t pid = 0;
    std::uint32_t sm = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> bursts;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
};

struct Timeline {
    Model model = Model::A;
    std::uint64_t periodMs = 100;
    std::vector<Job> jobs;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> invisible; // at invisibleSm %
    std::uint32_t invisibleSm = 0;
    bool deviceSampled = true;
};

// The SM percentage of a job's burst k: its sm scaled by a fixed pattern,
// so that the mean of a burst's records differs from its newest.
std::uint32_t smOf(const Job& j, std::size_t k) {
    static const std::uint32_t scale[] = {100, 60, 85, 40, 75};
    return j.sm * scale[k % 5] / 100;
}

std::string scenarioOf(const Timeline& t) {
    ScenarioBuilder s;
    s.line("sample-period", t.periodMs);
    s.line("rows", t.model == Model::A ? "newest" : "average");
    if (t.model == Model::C) {
        s.line("records", "irregular", 300, 7000);
    }
    s.device(0, "memory", 0, 1000, 500, 500).device(0, "power", 50, 300);
    if (!t.deviceSampled) {
        s.device(0, "device-samples", 3);
    }
    for (const Job& j : t.jobs) {
        s.device(0, "process", j.pid, j.from, j.to, 4096);
        for (std::size_t k = 0; k < j.bursts.size(); ++k) {
            s.device(0, "busy", j.pid, j.bursts[k].first, j.bursts[k].second, smOf(j, k), 0, 0, 0);
        }
    }
    for (const auto& [from, to] : t.invisible) {
        s.device(0, "invisible", from, to, t.invisibleSm, 0, 0, 0);
    }
    return s;
}

// Busy seconds of a job (all of its bursts), and of the device over [from, to)
// ms at whole-millisecond steps (the jobs' and the invisible work's sum, at
// most 100 %).
double truthOf(const Job& j) {
    double busy = 0;
    for (std::size_t k = 0; k < j.bursts.size(); ++k) {
        busy +=
            static_cast<double>(j.bursts[k].second - j.bursts[k].first) / 1000 * smOf(j, k) / 100;
    }
    return busy;
}

double deviceTruth(const Timeline& t, std::uint64_t from, std::uint64_t to) {
    double busy = 0;
    const auto in = [](const auto& bursts, std::uint64_t ms) -> std::optional<std::size_t> {
        for (std::size_t k = 0; k < bursts.size(); ++k) {
            if (bursts[k].first <= ms && ms < bursts[k].second) {
                return k;
            }
        }
        return std::nullopt;
    };
    for (std::uint64_t ms = from; ms < to; ++ms) {
        std::uint32_t percent = in(t.invisible, ms) ? t.invisibleSm : 0;
        for (const Job& j : t.jobs) {
            if (const auto k = in(j.bursts, ms)) {
                percent += smOf(j, *k);
            }
        }
        busy += std::min<std::uint32_t>(percent, 100) / 100.0 / 1000;
    }
    return busy;
}

// The owners' SM busy seconds by user, and the device's counters.
struct Counted {
    std::map<std::string, double> owners;
    std::map<std::string, double> ownersEnergy; // joules
    std::optional<double> device;
    std::optional<double> energy; // joules
};

const Poller::Clock::time_point kBase = Poller::Clock::time_point{} + 1000h;

// Runs the poller over the timeline, a poll at every time of polls (ms).
Counted run(const Timeline& t, std::chrono::milliseconds interval,
            const std::vector<std::uint64_t>& polls) {
    const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    const std::filesystem::path path =
        std::filesystem::path(COLLECT_WORK_DIR) / (name + ".scenario");
    std::ofstream(path, std::ios::binary) << scenarioOf(t);
    standInScenario(path.string());
    // Every pid is a user of its own, "user-PID".
    Poller poller(interval, 1h, kAllOwnerLabels,
                  [](std::span<const std::uint32_t> pids,
                     const ProcessFactsSink& found) -> std::vector<std::uint32_t> {
                      for (const std::uint32_t pid : pids) {
                          ProcessFacts f;
                          f.user = "user-" + std::to_string(pid);
                          f.startTime = 1;
                          found(pid, f);
                      }
                      return {};
                  });
    Collection last;
    for (const std::uint64_t ms : polls) {
        standInClock(ms);
        last = poller.poll(kBase + std::chrono::milliseconds(ms), standInEpochAtZero() + ms * 1000);
        EXPECT_TRUE(last.up) << ms;
    }
    Counted counted;
    for (const UsageRow& row : poller.usage().rows()) {
        counted.owners[std::string(row.owner.value("user"))] +=
            static_cast<double>(row.counters.smPercentMicroseconds) / 1e8;
        counted.ownersEnergy[std::string(row.owner.value("user"))] +=
            static_cast<double>(row.counters.energyMillijoules) / 1000;
    }
    if (!last.deviceUsage.empty()) {
        const DeviceUsage& u = last.deviceUsage[0];
        if (u.busyPercentMicroseconds[0]) {
            counted.device = static_cast<double>(*u.busyPercentMicroseconds[0]) / 1e8;
        }
        if (u.energyMillijoules) {
            counted.energy = static_cast<double>(*u.energyMillijoules) / 1000;
        }
    }
    return counted;
}

std::vector<std::uint64_t> every(std::uint64_t step, std::uint64_t until) {
    std::vector<std::uint64_t> polls;
    for (std::uint64_t t = 0; t <= until; t += step) {
        polls.push_back(t);
    }
    return polls;
}

// Bursts of a fixed pattern over [start, start + 30 s): busy 0.4 to 2.3 s,
// idle 0.2 to 1.7 s, shifted by offset ms.
std::vector<std::pair<std::uint64_t, std::uint64_t>> bursty(std::uint64_t offset) {
    static const std::uint64_t busy[] = {400, 2300, 900, 1300, 700, 1900, 600, 1100};
    static const std::uint64_t idle[] = {300, 1700, 200, 900, 1200, 500};
    std::vector<std::pair<std::uint64_t, std::uint64_t>> bursts;
    std::uint64_t t = 1000 + offset;
    for (std::size_t k = 0; t < 31'000; ++k) {
        const std::uint64_t end = std::min<std::uint64_t>(t + busy[k % 8], 31'000);
        bursts.emplace_back(t, end);
        t = end + idle[k % 6];
    }
    return bursts;
}

std::string user(std::uint32_t pid) {
    return "user-" + std::to_string(pid);
}

constexpr std::uint32_t kJob1 = 99999991;
constexpr std::uint32_t kJob2 = 99999992;
constexpr std::uint32_t kJob3 = 99999993;

const Model kModels[] = {Model::A, Model::B, Model::C};

// Bursts of whole seconds, for sample periods up to 1 s.
const std::vector<std::pair<std::uint64_t, std::uint64_t>> kSeconds = {
    {1000, 4000}, {5000, 6000}, {8000, 13000}, {15000, 17000}, {20000, 28000}};

void expectWithin(std::optional<double> counted, double truth, double share,
                  const std::string& what) {
    ASSERT_TRUE(counted.has_value()) << what;
    EXPECT_NEAR(*counted, truth, share * truth) << what;
}

// One process on a GPU, bursty, in every model at 1 s and 200 ms polls: the
// device counter holds the timeline's busy time, the energy counter the
// power line's energy, the owner its busy time within 5 %.
TEST(UsageTimeline, OneProcessPerGpuInEveryModel) {
    for (const Model m : kModels) {
        for (const std::uint64_t poll : {1000, 200}) {
            const std::string what =
                std::string("model ") + nameOf(m) + " poll " + std::to_string(poll);
            Timeline t;
            t.model = m;
            t.jobs = {Job{kJob1, 80, bursty(0), 0, 40'000}};
            Counted c = run(t, std::chrono::milliseconds(poll), every(poll, 40'000));
            expectWithin(c.device, deviceTruth(t, 100, 40'000), 0.02, what);
            expectWithin(c.energy, 50.0 * 40 + 250 * deviceTruth(t, 0, 40'000), 0.01, what);
            expectWithin(c.owners[user(kJob1)], truthOf(t.jobs[0]), 0.05, what);
            // Alone on the GPU: the energy of every poll it kept the GPU busy
            // in, none of those it was idle all through.
            EXPECT_LT(c.ownersEnergy[user(kJob1)], *c.energy) << what;
            EXPECT_GT(c.ownersEnergy[user(kJob1)], 300 * truthOf(t.jobs[0])) << what;
        }
    }
}

// Three users sharing a GPU: together never more than the device's busy
// time, each near its own.
TEST(UsageTimeline, ThreeUsersShareAGpu) {
    for (const Model m : kModels) {
        for (const std::uint64_t poll : {1000, 200}) {
            const std::string what =
                std::string("model ") + nameOf(m) + " poll " + std::to_string(poll);
            Timeline t;
            t.model = m;
            t.jobs = {Job{kJob1, 45, bursty(0), 0, 40'000}, Job{kJob2, 30, bursty(700), 0, 40'000},
                      Job{kJob3, 25, bursty(1500), 0, 40'000}};
            Counted c = run(t, std::chrono::milliseconds(poll), every(poll, 40'000));
            ASSERT_TRUE(c.device.has_value()) << what;
            double all = 0;
            double energy = 0;
            for (const Job& j : t.jobs) {
                expectWithin(c.owners[user(j.pid)], truthOf(j), 0.2, what);
                all += c.owners[user(j.pid)];
                EXPECT_GT(c.ownersEnergy[user(j.pid)], 0) << what;
                energy += c.ownersEnergy[user(j.pid)];
            }
            EXPECT_LE(all, *c.device) << what;
            // The owners' energy: at most the device's, and at least that of
            // the time they kept it busy at idle power.
            ASSERT_TRUE(c.energy.has_value()) << what;
            EXPECT_LE(energy, *c.energy) << what;
            EXPECT_GE(energy, 50 * all) << what;
        }
    }
}

// A process beside work no list or row shows (another container's): the
// device counts both, the process gets its own and not the other's (here
// 60 % of the GPU half the time, over twice the process's own). Within 25 %:
// rows say nothing of the idle time inside the window they stand for (a
// driver that keeps records only while a process is busy averages them or
// answers the newest; one with sparse records skips the idle ones), and
// the invisible work leaves the device's bound no room to tell.
TEST(UsageTimeline, BesideInvisibleWork) {
    for (const Model m : kModels) {
        Timeline t;
        t.model = m;
        t.jobs = {Job{kJob1, 30, kSeconds, 0, 40'000}};
        t.invisible = bursty(400);
        t.invisibleSm = 60;
        Counted c = run(t, 1000ms, every(1000, 40'000));
        expectWithin(c.device, deviceTruth(t, 100, 40'000), 0.02, nameOf(m));
        expectWithin(c.owners[user(kJob1)], truthOf(t.jobs[0]), 0.25, nameOf(m));
    }
}

// Polls much shorter and much longer than the sample period lose nothing;
// neither does an exporter stopped for 10 s.
TEST(UsageTimeline, PollIntervalsAndAStoppedExporter) {
    struct Case {
        std::uint64_t period;
        std::uint64_t poll;
        bool stopped; // no polls over [10, 20) s
    };
    const Case cases[] = {{100, 10, false},  {100, 1000, false},  {100, 5000, false},
                          {1000, 10, false}, {1000, 1000, false}, {1000, 5000, false},
                          {100, 1000, true}, {1000, 1000, true}};
    for (const Model m : kModels) {
        for (const Case& k : cases) {
            const std::string what = std::string("model ") + nameOf(m) + " period " +
                                     std::to_string(k.period) + " poll " + std::to_string(k.poll) +
                                     (k.stopped ? " stopped" : "");
            Timeline t;
            t.model = m;
            t.periodMs = k.period;
            t.jobs = {Job{kJob1, 70, kSeconds, 0, 40'000}};
            std::vector<std::uint64_t> polls = every(k.poll, 40'000);
            if (k.stopped) {
                std::erase_if(polls, [](std::uint64_t ms) { return ms >= 10'000 && ms < 20'000; });
            }
            Counted c = run(t, std::chrono::milliseconds(k.poll), polls);
            expectWithin(c.device, deviceTruth(t, k.period, 40'000), 0.02, what);
            // A driver that answers only the newest record says nothing of
            // the others a stop let pass: 10 % there.
            expectWithin(c.owners[user(kJob1)], truthOf(t.jobs[0]),
                         m == Model::A && k.stopped ? 0.1 : 0.05, what);
        }
    }
}

// A process that leaves the lists between polls, its last rows after its
// end: they still count, under its owner.
TEST(UsageTimeline, RowsAfterAProcessLeftStillCount) {
    for (const Model m : kModels) {
        Timeline t;
        t.model = m;
        t.jobs = {Job{kJob1, 80, {{1000, 4000}, {5000, 20'500}}, 0, 20'500}};
        Counted c = run(t, 1000ms, every(1000, 40'000));
        expectWithin(c.owners[user(kJob1)], truthOf(t.jobs[0]), 0.05, nameOf(m));
    }
}

// A device without utilization samples (MIG, older GPUs): no device
// counter, and the rows alone count, each for the time it stands for.
TEST(UsageTimeline, WithoutDeviceSamplesTheRowsCount) {
    for (const Model m : kModels) {
        Timeline t;
        t.model = m;
        t.deviceSampled = false;
        t.jobs = {Job{kJob1, 60, {{1000, 21'000}}, 0, 40'000}};
        Counted c = run(t, 1000ms, every(1000, 40'000));
        EXPECT_FALSE(c.device.has_value()) << nameOf(m);
        expectWithin(c.owners[user(kJob1)], truthOf(t.jobs[0]), 0.05, nameOf(m));
    }
}

// The rule before the device's samples anchored the counters, for the
// table: at each poll, every process with a new row is credited its
// percentage times the time since the previous poll (at most two
// intervals; the first poll one interval), each row newer than the newest
// time stamp taken on the device.
std::map<std::uint32_t, double> oldRule(const Timeline& t, std::uint64_t interval,
                                        const std::vector<std::uint64_t>& polls) {
    std::istringstream in(scenarioOf(t));
    const Scenario s = parseScenario(in, "old rule");
    constexpr std::uint64_t kZero = 1'700'000'000'000'000;
    std::map<std::uint32_t, double> busy;
    std::uint64_t lastSeen = 0;
    std::optional<std::uint64_t> previous;
    for (const std::uint64_t ms : polls) {
        const std::uint64_t span = previous ? std::min(ms - *previous, 2 * interval) : interval;
        previous = ms;
        if (lastSeen == 0) {
            lastSeen = kZero + ms * 1000 - interval * 1000;
        }
        std::uint64_t newest = lastSeen;
        for (const UtilizationSample& row : timedSamples(s, s.devices[0], ms, kZero, lastSeen)) {
            busy[row.pid] += row.smUtil / 100.0 * static_cast<double>(span) / 1000;
            newest = std::max<std::uint64_t>(newest, row.timeStamp);
        }
        lastSeen = newest;
    }
    return busy;
}

// The figures of the documentation: for each model at 1 s and 200 ms polls,
// the error of one process per GPU, and on a shared GPU of all owners and
// of the worst owner, by the rule before and the rule now. Run with
// --gtest_also_run_disabled_tests.
TEST(UsageTimeline, DISABLED_Table) {
    std::printf(
        "| model | poll | rule | one per GPU | shared: all owners | shared: worst owner |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (const Model m : kModels) {
        for (const std::uint64_t poll : {1000, 200}) {
            Timeline one;
            one.model = m;
            one.jobs = {Job{kJob1, 80, bursty(0), 0, 40'000}};
            Timeline shared = one;
            shared.jobs = {Job{kJob1, 45, bursty(0), 0, 40'000},
                           Job{kJob2, 30, bursty(700), 0, 40'000},
                           Job{kJob3, 25, bursty(1500), 0, 40'000}};
            const std::vector<std::uint64_t> polls = every(poll, 40'000);
            Counted c1 = run(one, std::chrono::milliseconds(poll), polls);
            Counted c3 = run(shared, std::chrono::milliseconds(poll), polls);
            std::map<std::uint32_t, double> newOne{{kJob1, c1.owners[user(kJob1)]}};
            std::map<std::uint32_t, double> newShared;
            for (const Job& j : shared.jobs) {
                newShared[j.pid] = c3.owners[user(j.pid)];
            }
            const auto line = [&](const char* rule, std::map<std::uint32_t, double> a,
                                  std::map<std::uint32_t, double> b) {
                double worst = 0;
                double all = 0;
                double truthAll = 0;
                for (const Job& j : shared.jobs) {
                    const double e = b[j.pid] / truthOf(j) - 1;
                    worst = std::abs(e) > std::abs(worst) ? e : worst;
                    all += b[j.pid];
                    truthAll += truthOf(j);
                }
                std::printf("| %s | %llu ms | %s | %+.1f %% | %+.1f %% | %+.1f %% |\n", nameOf(m),
                            static_cast<unsigned long long>(poll), rule,
                            100 * (a[kJob1] / truthOf(one.jobs[0]) - 1), 100 * (all / truthAll - 1),
                            100 * worst);
            };
            line("before", oldRule(one, poll, polls), oldRule(shared, poll, polls));
            line("now", newOne, newShared);
        }
    }
}

} // namespace
