// The usage accountant on hand-made polls: one GPU's processes, their rows
// and the GPU's own samples and energy, a poll a second.
#include "owner_values.h"
#include "usage_accountant.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = UsageAccountant::Clock;
using std::chrono::milliseconds;

constexpr std::uint64_t kSecond = 1'000'000;
constexpr std::uint64_t kBusySecond = 100 * kSecond;
constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kWall = 1'700'000'000 * kSecond; // the first poll's wall time

// One poll of a unit, at `at` seconds after the first on both clocks (wall
// seconds may differ: a step of the wall clock).
struct Poll {
    std::uint64_t at = 0;
    std::vector<std::uint32_t> listed;                         // each holding 1 MiB
    std::vector<std::pair<std::uint32_t, std::uint32_t>> rows; // pid, SM percent, at the poll
    std::optional<std::uint32_t> device = 100; // SM percent the second before; none: unsampled
    std::optional<std::uint64_t> energy;       // the counter's reading, mJ
    unsigned int gpu = 0;
    std::string uuid = "GPU-a";
    std::uint64_t start = 1;          // of every process
    bool pending = false;             // every process unread
    std::optional<std::int64_t> wall; // seconds from kWall, when not `at`
    // A MIG device's poll: device is its measured SM activity over the poll
    // (one sample, as GPM gives), shared by rows of every listed process.
    std::optional<MigIdentity> mig;
};

// pid 7 is ana's, 8 bo's, 9 ana's in another session.
const std::map<std::uint32_t, OwnerValues>& owners() {
    static const std::map<std::uint32_t, OwnerValues> all = {
        {7, owner({{"user", "ana"}, {"session", "3"}})},
        {8, owner({{"user", "bo"}, {"session", "4"}})},
        {9, owner({{"user", "ana"}, {"session", "5"}})},
    };
    return all;
}

struct Books {
    explicit Books(OwnerLabelSet labels = kAllOwnerLabels)
        : accountant(milliseconds(1000), labels) {}

    DeviceUsage poll(const Poll& p) {
        const std::uint64_t now = static_cast<std::uint64_t>(
            static_cast<std::int64_t>(kWall) +
            p.wall.value_or(static_cast<std::int64_t>(p.at)) * static_cast<std::int64_t>(kSecond));
        const Clock::time_point steady = Clock::time_point{} + std::chrono::seconds(p.at);
        std::vector<DeviceSample> samples;
        UnitRead figures;
        const bool measured = p.mig && p.mig->measured && p.device;
        if (measured) {
            samples.push_back(DeviceSample{now, *p.device});
            figures.samples[0] = std::span<const DeviceSample>(samples);
        } else if (p.device && !p.mig) {
            for (std::uint64_t t = now - kSecond; t <= now; t += kSecond / 10) {
                samples.push_back(DeviceSample{t, *p.device});
            }
            figures.samples[0] = std::span<const DeviceSample>(samples);
        }
        figures.energyMillijoules = p.energy;
        ignoredEnergy = accountant.read(p.mig ? p.mig->uuid : p.uuid, figures, now);

        std::vector<DeviceProcess> processes;
        std::vector<UtilizationSample> rows;
        for (const std::uint32_t pid : p.listed) {
            processes.push_back(DeviceProcess{pid, 0, 0, 0, 0, kMiB});
        }
        for (const auto& [pid, percent] : p.rows) {
            rows.push_back(UtilizationSample{pid, now, percent, 0, 0, 0});
            if (std::find(p.listed.begin(), p.listed.end(), pid) == p.listed.end()) {
                processes.push_back(DeviceProcess{pid});
            }
        }
        std::sort(processes.begin(), processes.end(),
                  [](const DeviceProcess& a, const DeviceProcess& b) { return a.pid < b.pid; });
        std::vector<std::uint32_t> listed = p.listed;
        std::sort(listed.begin(), listed.end());
        if (measured) {
            rows = instanceRows(listed, now, *p.device);
        }
        std::vector<ProcessOwnerFacts> facts;
        facts.reserve(processes.size());
        for (const DeviceProcess& process : processes) {
            facts.push_back(
                ProcessOwnerFacts{process.pid, p.start, p.pending, &owners().at(process.pid)});
        }
        UnitPoll unit{p.gpu, p.uuid, processes, listed, rows};
        unit.mig = p.mig ? &*p.mig : nullptr;
        DeviceUsage usage = accountant.credit(unit, facts, steady, now);
        accountant.endPoll(now);
        accountant.dropIdle(steady, retention);
        return usage;
    }
    DeviceUsage run(const std::vector<Poll>& polls) {
        DeviceUsage last;
        for (const Poll& p : polls) {
            last = poll(p);
        }
        return last;
    }
    // The counters of user's owners on gpu (on its MIG device mig, or on
    // the whole GPU), added up.
    UsageCounters of(std::string_view user, unsigned int gpu = 0, std::string_view mig = {}) const {
        UsageCounters sum;
        for (const UsageRow& row : accountant.usage().rows()) {
            const std::string_view on = row.owner.mig ? row.owner.mig->uuid : std::string_view();
            if (row.owner.value("user") == user && row.owner.gpu == gpu && on == mig) {
                UsageBook::addBusy(sum, {row.counters.smPercentMicroseconds, 0, 0, 0});
                sum.memoryByteSeconds += row.counters.memoryByteSeconds;
                sum.processes += row.counters.processes;
                sum.energyMillijoules += row.counters.energyMillijoules;
            }
        }
        return sum;
    }

    UsageAccountant accountant;
    milliseconds retention{3'600'000};
    std::optional<std::uint64_t> ignoredEnergy;
};

// Polls at 0..last seconds, each with the same rows.
std::vector<Poll> steady(std::uint64_t last, const std::vector<std::uint32_t>& listed,
                         const std::vector<std::pair<std::uint32_t, std::uint32_t>>& rows,
                         std::optional<std::uint32_t> device = 100) {
    std::vector<Poll> polls;
    for (std::uint64_t t = 0; t <= last; ++t) {
        Poll p;
        p.at = t;
        p.listed = listed;
        p.rows = rows;
        p.device = device;
        polls.push_back(p);
    }
    return polls;
}

// Four seconds of rows: each owner gets its claim, the owners together at
// most the device's busy time (in proportion to their claims where they ask
// for more); without device samples the rows alone count.
TEST(UsageAccountant, OwnersGetTheirClaimsBoundedByTheDevice) {
    struct Case {
        const char* name;
        std::optional<std::uint32_t> device;
        std::uint32_t ana;
        std::uint32_t bo;
        std::uint64_t anaBusy;
        std::uint64_t boBusy;
    };
    const Case cases[] = {
        {"WithinTheDevice", 100, 50, 30, 2 * kBusySecond, kBusySecond * 6 / 5},
        {"MoreThanTheDevice", 50, 80, 0, 2 * kBusySecond, 0},
        {"TwoAskingTooMuch", 100, 60, 60, 2 * kBusySecond, 2 * kBusySecond},
        {"IdleDevice", 0, 30, 30, 0, 0},
        {"Unsampled", std::nullopt, 30, 10, kBusySecond * 6 / 5, kBusySecond * 2 / 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Books books;
        const DeviceUsage device = books.run(steady(3, {7, 8}, {{7, c.ana}, {8, c.bo}}, c.device));
        EXPECT_EQ(books.of("ana").smPercentMicroseconds, c.anaBusy);
        EXPECT_EQ(books.of("bo").smPercentMicroseconds, c.boBusy);
        if (c.device) {
            EXPECT_EQ(device.busyPercentMicroseconds[0], std::uint64_t{4} * *c.device * kSecond);
        } else {
            EXPECT_EQ(device.busyPercentMicroseconds[0], std::nullopt);
        }
        EXPECT_EQ(books.of("ana").processes, 1U);
        EXPECT_EQ(books.of("ana").memoryByteSeconds, 4 * kMiB);
    }
}

// A process's lifetime: rows that come after it left the lists still count
// under its owner; one unread is nobody's until read; a pid with another
// start time is a new process of its owner; memory of a late poll counts at
// most two intervals.
TEST(UsageAccountant, ProcessesAreCreditedOverTheirLifetime) {
    const auto at = [](std::uint64_t t, std::vector<std::uint32_t> listed,
                       std::vector<std::pair<std::uint32_t, std::uint32_t>> rows) {
        Poll p;
        p.at = t;
        p.listed = std::move(listed);
        p.rows = std::move(rows);
        return p;
    };
    const auto unread = [&](Poll p) {
        p.pending = true;
        return p;
    };
    const auto restarted = [&](Poll p) {
        p.start = 2;
        return p;
    };
    struct Case {
        const char* name;
        std::vector<Poll> polls;
        std::uint64_t busy; // ana's
        std::uint64_t memory;
        std::uint64_t processes;
    };
    const Case cases[] = {
        {"LateRowsAfterLeaving",
         {at(0, {7}, {{7, 50}}), at(1, {7}, {{7, 50}}), at(2, {}, {{7, 50}}), at(3, {}, {})},
         kBusySecond * 3 / 2,
         2 * kMiB,
         1},
        {"UnreadUntilRead",
         {unread(at(0, {7}, {{7, 50}})), unread(at(1, {7}, {{7, 50}})), at(2, {7}, {{7, 50}}),
          at(3, {7}, {{7, 50}})},
         kBusySecond,
         2 * kMiB,
         1},
        {"UnreadLaterKeepsItsOwner",
         {at(0, {7}, {{7, 50}}), unread(at(1, {7}, {{7, 50}}))},
         kBusySecond,
         kMiB,
         1},
        {"PidReused",
         {at(0, {7}, {{7, 50}}), at(1, {7}, {{7, 50}}), restarted(at(2, {7}, {{7, 50}}))},
         kBusySecond * 3 / 2,
         3 * kMiB,
         2},
        {"LatePoll", {at(0, {7}, {}), at(5, {7}, {})}, 0, 3 * kMiB, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Books books;
        books.run(c.polls);
        const UsageCounters ana = books.of("ana");
        EXPECT_EQ(ana.smPercentMicroseconds, c.busy);
        EXPECT_EQ(ana.memoryByteSeconds, c.memory);
        EXPECT_EQ(ana.processes, c.processes);
    }
}

// The owners are keyed by the labels chosen: ana's two sessions are two
// owners, or one where sessions are left out.
TEST(UsageAccountant, OwnersAreKeyedByTheLabelsChosen) {
    for (const auto& [labels, owners] : std::vector<std::pair<OwnerLabelSet, std::size_t>>{
             {kAllOwnerLabels, 2}, {ownerLabelSet("user"), 1}, {0, 1}}) {
        Books books(labels);
        books.run(steady(1, {7, 9}, {{7, 20}, {9, 30}}));
        const std::vector<UsageRow> rows = books.accountant.usage().rows();
        ASSERT_EQ(rows.size(), owners) << labels;
        EXPECT_EQ(rows[0].owner.labels, labels);
        std::uint64_t busy = 0;
        for (const UsageRow& row : rows) {
            busy += row.counters.smPercentMicroseconds;
        }
        EXPECT_EQ(busy, kBusySecond) << labels;
    }
}

// The energy counter: what it adds is the device's, never going down (a
// reading a little below the one before is ignored, one far below is a
// counter started again), and goes to the owners with the SM time credited.
TEST(UsageAccountant, EnergyNeverGoesDownAndFollowsTheBusyTime) {
    const struct Step {
        std::uint64_t read;
        std::uint64_t device;
        std::optional<std::uint64_t> ignored;
    } steps[] = {
        {1000, 0, std::nullopt},    {2000, 1000, std::nullopt}, {1990, 1000, 2000},
        {3000, 2000, std::nullopt}, {100, 2100, std::nullopt},
    };
    Books books;
    std::uint64_t t = 0;
    for (const Step& s : steps) {
        Poll p = steady(0, {7, 8}, {{7, 25}, {8, 25}})[0];
        p.at = t++;
        p.energy = s.read;
        const DeviceUsage device = books.poll(p);
        EXPECT_EQ(device.energyMillijoules, s.device) << s.read;
        EXPECT_EQ(books.ignoredEnergy, s.ignored) << s.read;
    }
    // A quarter of the SM time each: a quarter of the energy of its time.
    // The first reading only starts the count, so what the second adds is
    // spread over the time since the first samples, the first second's
    // already credited without it: 1000 / 2 / 4 + 1000 / 4 + 100 / 4.
    EXPECT_EQ(books.of("ana").energyMillijoules, 400U);
    EXPECT_EQ(books.of("bo").energyMillijoules, 400U);
    // Without an energy counter, none.
    Books without;
    EXPECT_EQ(without.run(steady(1, {7}, {{7, 50}})).energyMillijoules, std::nullopt);
}

// A GPU that goes away keeps its counters for when it comes back; back at
// another index, its processes are owners of that index.
TEST(UsageAccountant, AGpuAwayAndBackKeepsItsCounters) {
    Books books;
    const DeviceUsage before = books.run(steady(1, {7}, {{7, 50}}));
    std::vector<Poll> back = steady(1, {7}, {{7, 50}});
    for (Poll& p : back) {
        p.at += 4;
        p.gpu = 1;
    }
    const DeviceUsage after = books.run(back);
    EXPECT_EQ(after.gpu, 1U);
    EXPECT_EQ(after.createdMicros, before.createdMicros);
    EXPECT_GT(*after.busyPercentMicroseconds[0], *before.busyPercentMicroseconds[0]);
    EXPECT_EQ(books.of("ana", 0).smPercentMicroseconds, kBusySecond);
    EXPECT_EQ(books.of("ana", 1).processes, 1U);
    EXPECT_GT(books.of("ana", 1).smPercentMicroseconds, 0U);
}

// The wall clock stepped back: the counters stay and count on from the new
// time, as if the clock had not stepped.
TEST(UsageAccountant, AClockSteppedBackCountsOn) {
    Books books;
    books.run(steady(2, {7}, {{7, 50}}));
    // At the poll that sees the step, 100 s before the first poll.
    books.accountant.restartClock(kWall - 100 * kSecond);
    std::vector<Poll> later = steady(2, {7}, {{7, 50}});
    for (Poll& p : later) {
        p.wall = static_cast<std::int64_t>(p.at) - 100;
        p.at += 3;
    }
    const DeviceUsage device = books.run(later);
    EXPECT_EQ(device.busyPercentMicroseconds[0], 6 * kBusySecond);
    EXPECT_EQ(books.of("ana").smPercentMicroseconds, 3 * kBusySecond);
}

// An owner without a listed process for the retention is dropped; its time
// came back at 0 with a new process.
TEST(UsageAccountant, OwnersIdleForTheRetentionAreDropped) {
    Books books;
    books.retention = milliseconds(10'000);
    books.run(steady(1, {7}, {{7, 50}}));
    Poll idle;
    for (std::uint64_t t = 2; t <= 11; ++t) {
        idle.at = t;
        books.poll(idle);
    }
    EXPECT_EQ(books.of("ana").processes, 1U); // 10 s after its last poll: kept
    idle.at = 12;
    books.poll(idle);
    EXPECT_EQ(books.of("ana").processes, 0U);
    EXPECT_TRUE(books.accountant.usage().rows().empty());
}

// Published with the hold, a GPU's own counters start together with its
// owners': at 0 while the owners of its first poll are, whole after, so
// that the GPU minus its owners never goes below 0.
TEST(UsageAccountant, AGpusCountersStartTogetherWithItsOwners) {
    const milliseconds hold(3000);
    Books books;
    for (Poll p : steady(6, {7}, {{7, 50}})) {
        p.energy = 1000 * (p.at + 1);
        if (p.at >= 2) {
            p.listed.push_back(8); // bo comes later, held later
            p.rows.emplace_back(8, 40);
        }
        std::vector<DeviceUsage> device{books.poll(p)};
        const Clock::time_point now = Clock::time_point{} + std::chrono::seconds(p.at);
        books.accountant.hold(device, now, hold);
        const bool held = p.at < 3;
        std::uint64_t ownersBusy = 0;
        std::uint64_t ownersEnergy = 0;
        for (const UsageRow& row : books.accountant.usage().publishedRows(now, hold)) {
            ownersBusy += row.counters.smPercentMicroseconds;
            ownersEnergy += row.counters.energyMillijoules;
        }
        SCOPED_TRACE(p.at);
        EXPECT_EQ(*device[0].busyPercentMicroseconds[0] == 0, held);
        EXPECT_EQ(*device[0].energyMillijoules == 0, held);
        EXPECT_GE(*device[0].busyPercentMicroseconds[0], ownersBusy);
        EXPECT_GE(*device[0].energyMillijoules, ownersEnergy);
        EXPECT_EQ(device[0].busyPercentMicroseconds[1], std::nullopt); // unsampled stays none
    }
    // A GPU unknown to the accountant is left as it is.
    std::vector<DeviceUsage> other(1);
    other[0].uuid = "GPU-z";
    other[0].energyMillijoules = 5;
    books.accountant.hold(other, Clock::time_point{}, hold);
    EXPECT_EQ(other[0].energyMillijoules, 5U);
}

// MIG devices as units of their own, keyed by their MIG UUID under the
// GPU's gpu and uuid: each one's measured SM activity shared among its
// processes' owners, none where it is not measured; memory held either way;
// the GPU's own owners apart; a device that goes and comes back keeps its
// counters, another in its place starts its own.
TEST(UsageAccountant, MigDevicesAreUnitsOfTheirOwn) {
    const MigIdentity a{"MIG-a", 1, 0, "1g.5gb", true};
    const MigIdentity b{"MIG-b", 2, 0, "2g.10gb", true};
    MigIdentity unmeasured = b;
    unmeasured.measured = false;
    MigIdentity replacing = b;
    replacing.uuid = "MIG-c";
    const auto on = [](const MigIdentity& mig, std::vector<Poll> polls, std::uint32_t percent,
                       const std::vector<std::uint32_t>& listed) {
        for (Poll& p : polls) {
            p.mig = mig;
            p.device = percent;
            p.listed = listed;
        }
        return polls;
    };
    const auto seconds = [](std::uint64_t from, std::uint64_t to) {
        std::vector<Poll> polls;
        for (std::uint64_t t = from; t <= to; ++t) {
            Poll p;
            p.at = t;
            polls.push_back(p);
        }
        return polls;
    };
    struct Case {
        const char* name;
        std::vector<std::vector<Poll>> units; // polled in turn, each at every second
        std::map<std::pair<std::string, std::string>, std::uint64_t> busy;   // user, MIG UUID
        std::map<std::pair<std::string, std::string>, std::uint64_t> memory; // MiB-seconds
    };
    const Case cases[] = {
        {"SharedAmongTheInstancesOwners",
         {on(a, seconds(0, 3), 60, {7}), on(b, seconds(0, 3), 40, {8, 9})},
         {{{"ana", "MIG-a"}, kSecond * 3 * 60},
          {{"bo", "MIG-b"}, kSecond * 3 * 20},
          {{"ana", "MIG-b"}, kSecond * 3 * 20}},
         {{{"ana", "MIG-a"}, 4}, {{"bo", "MIG-b"}, 4}, {{"ana", "MIG-b"}, 4}}},
        {"NotMeasured",
         {on(unmeasured, seconds(0, 3), 40, {8})},
         {{{"bo", "MIG-b"}, 0}},
         {{{"bo", "MIG-b"}, 4}}},
        {"ApartFromTheWholeGpu",
         {on(a, seconds(0, 3), 50, {7}), steady(3, {7}, {{7, 30}})},
         {{{"ana", "MIG-a"}, kSecond * 3 * 50}, {{"ana", ""}, kSecond * 4 * 30}},
         {{{"ana", "MIG-a"}, 4}, {{"ana", ""}, 4}}},
        // Away for a poll (within two intervals, so the sample on its
        // return covers the time away), another device in its slot then.
        {"GoneAndBackOrReplaced",
         {on(a, seconds(0, 2), 100, {7}), on(replacing, seconds(3, 3), 100, {7}),
          on(a, seconds(4, 6), 100, {7})},
         {{{"ana", "MIG-a"}, kSecond * 6 * 100}, {{"ana", "MIG-c"}, 0}},
         {{{"ana", "MIG-a"}, 7}, {{"ana", "MIG-c"}, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Books books;
        std::vector<Poll> all;
        for (const std::vector<Poll>& unit : c.units) {
            all.insert(all.end(), unit.begin(), unit.end());
        }
        std::stable_sort(all.begin(), all.end(),
                         [](const Poll& x, const Poll& y) { return x.at < y.at; });
        books.run(all);
        for (const auto& [owner, busy] : c.busy) {
            EXPECT_EQ(books.of(owner.first, 0, owner.second).smPercentMicroseconds, busy)
                << owner.first << " " << owner.second;
        }
        for (const auto& [owner, mib] : c.memory) {
            EXPECT_EQ(books.of(owner.first, 0, owner.second).memoryByteSeconds, mib * kMiB)
                << owner.first << " " << owner.second;
        }
    }
    // The owners of a MIG device carry it whole.
    Books books;
    books.run(on(a, seconds(0, 1), 10, {7}));
    const std::vector<UsageRow> rows = books.accountant.usage().rows();
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].owner.mig, a);
    EXPECT_EQ(rows[0].owner.uuid, "GPU-a");
}

} // namespace
