// The split of a device's busy time among its processes, on hand-made device
// samples and rows. Times in microseconds from 0; a second is 10^6, and a
// busy second is 10^8 percent-microseconds.
#include "usage_ledger.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <vector>

namespace {

constexpr std::uint64_t kSecond = 1'000'000;
constexpr std::uint64_t kBusySecond = 100 * kSecond;

// Device samples of one engine every 100 ms over (from, to] at percent,
// and one at from, which starts the chain where none was (and is ignored
// where one was).
std::vector<DeviceSample> every100ms(std::uint64_t from, std::uint64_t to, std::uint32_t percent) {
    std::vector<DeviceSample> samples;
    for (std::uint64_t t = from; t <= to; t += kSecond / 10) {
        samples.push_back(DeviceSample{t, percent});
    }
    return samples;
}

RowClaim sm(std::uint64_t claimant, std::uint64_t from, std::uint64_t to, std::uint32_t percent) {
    RowClaim r;
    r.claimant = claimant;
    r.from = from;
    r.to = to;
    r.percent[static_cast<std::size_t>(Engine::sm)] = percent;
    return r;
}

// The SM credit of each claimant 1, 2, 3 (0 where none).
std::vector<std::uint64_t> smOf(const std::vector<Credit>& credits) {
    std::vector<std::uint64_t> out(3);
    for (const Credit& c : credits) {
        out.at(c.claimant - 1) += c.busy[static_cast<std::size_t>(Engine::sm)];
    }
    return out;
}

BusyLedger ledger() {
    return BusyLedger(2 * kSecond, 60 * kSecond);
}

// Over one second of device samples: the rows' claims, and what each
// claimant gets. Every claimant gets at most its claim; together at most
// the device's busy time.
TEST(BusyLedger, OwnersGetTheirClaimsBoundedByTheDevice) {
    struct Case {
        const char* name;
        std::uint32_t device; // percent, the whole second
        std::vector<RowClaim> rows;
        std::vector<std::uint64_t> credited;
    };
    const Case cases[] = {
        {"AgreesWithTheDevice", 50, {sm(1, 0, kSecond, 50)}, {kBusySecond / 2, 0, 0}},
        {"ClaimsMoreThanTheDevice", 50, {sm(1, 0, kSecond, 80)}, {kBusySecond / 2, 0, 0}},
        {"BesideInvisibleWork", 100, {sm(1, 0, kSecond, 30)}, {kBusySecond * 3 / 10, 0, 0}},
        {"IdleDevice", 0, {sm(1, 0, kSecond, 30)}, {0, 0, 0}},
        {"ThreeShareInProportion",
         100,
         {sm(1, 0, kSecond, 60), sm(2, 0, kSecond, 60), sm(3, 0, kSecond, 30)},
         {kBusySecond * 2 / 5, kBusySecond * 2 / 5, kBusySecond / 5}},
        {"ThreeFitTheDevice",
         100,
         {sm(1, 0, kSecond, 20), sm(2, 0, kSecond / 2, 40), sm(3, kSecond / 2, kSecond, 60)},
         {kBusySecond / 5, kBusySecond / 5, kBusySecond * 3 / 10}},
        {"TwoRowsOfOneClaimant",
         100,
         {sm(1, 0, kSecond / 2, 100), sm(1, kSecond / 2, kSecond, 50)},
         {kBusySecond * 3 / 4, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BusyLedger l = ledger();
        l.addDeviceSamples(Engine::sm, every100ms(0, kSecond, c.device));
        EXPECT_EQ(l.deviceBusy()[0], std::uint64_t{c.device} * kSecond);
        EXPECT_EQ(smOf(l.credit(c.rows, kSecond)), c.credited);
    }
}

// A row's mean over its window claims the time the device was busy in it,
// not an even spread over the window.
TEST(BusyLedger, ClaimsFollowTheDevicesBusyTime) {
    BusyLedger l = ledger();
    l.addDeviceSamples(Engine::sm, every100ms(0, kSecond / 2, 100));
    l.addDeviceSamples(Engine::sm, every100ms(kSecond / 2, kSecond, 0));
    EXPECT_EQ(smOf(l.credit(std::vector{sm(1, 0, kSecond, 50)}, kSecond)),
              (std::vector<std::uint64_t>{kBusySecond / 2, 0, 0}));
}

// Energy goes with the busy time credited, from the stretch it came from:
// idle power inside a busy stretch included, an idle stretch's to no one.
TEST(BusyLedger, EnergyGoesWithTheTimeCredited) {
    BusyLedger l = ledger();
    l.addDeviceSamples(Engine::sm, every100ms(0, kSecond, 50));
    l.addEnergy(1000);
    l.addDeviceSamples(Engine::sm, every100ms(kSecond, 2 * kSecond, 0));
    l.addEnergy(400);
    const std::vector<Credit> credits = l.credit(
        std::vector{sm(1, 0, kSecond / 2, 50), sm(2, kSecond, 2 * kSecond, 10)}, 2 * kSecond);
    ASSERT_EQ(credits.size(), 1U);
    EXPECT_EQ(credits[0].claimant, 1U);
    EXPECT_EQ(credits[0].energyMillijoules, 500U);
}

// Credits come one per claimant, in claimant order, whatever the order of
// the rows and across engines and calls: the same figures as from the rows
// in claimant order.
TEST(BusyLedger, CreditsArePerClaimantInOrder) {
    const auto both = [](std::uint64_t claimant, std::uint64_t from, std::uint64_t to,
                         std::uint32_t percent) {
        RowClaim r = sm(claimant, from, to, percent);
        r.percent[static_cast<std::size_t>(Engine::memory)] = percent / 2;
        return r;
    };
    const std::vector<RowClaim> mixed = {both(3, 0, kSecond, 30), both(1, 0, kSecond / 2, 40),
                                         both(2, 0, kSecond, 20),
                                         both(1, kSecond / 2, kSecond, 40)};
    std::vector<RowClaim> sorted = mixed;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const RowClaim& a, const RowClaim& b) { return a.claimant < b.claimant; });
    BusyLedger first = ledger();
    BusyLedger second = ledger();
    for (BusyLedger* l : {&first, &second}) {
        l->addDeviceSamples(Engine::sm, every100ms(0, kSecond, 100));
        l->addDeviceSamples(Engine::memory, every100ms(0, kSecond, 100));
    }
    const std::vector<Credit> credits = first.credit(mixed, kSecond);
    ASSERT_EQ(credits.size(), 3U);
    for (std::size_t i = 0; i < credits.size(); ++i) {
        EXPECT_EQ(credits[i].claimant, i + 1);
    }
    EXPECT_EQ(credits, second.credit(sorted, kSecond));
    EXPECT_EQ(credits[0].busy, (EngineTimes{kBusySecond * 2 / 5, kBusySecond / 5, 0, 0}));

    // The next call starts afresh: only its own claimants.
    for (BusyLedger* l : {&first, &second}) {
        l->addDeviceSamples(Engine::sm, every100ms(kSecond, 2 * kSecond, 100));
    }
    const std::vector<Credit> next =
        first.credit(std::vector{sm(2, kSecond, 2 * kSecond, 50)}, 2 * kSecond);
    ASSERT_EQ(next.size(), 1U);
    EXPECT_EQ(next[0].claimant, 2U);
    EXPECT_EQ(next[0].busy, (EngineTimes{kBusySecond / 2, 0, 0, 0}));
}

// Device time once credited is not given again: a later row over the same
// time gets only what is left of it.
TEST(BusyLedger, DeviceTimeIsGivenOnce) {
    BusyLedger l = ledger();
    l.addDeviceSamples(Engine::sm, every100ms(0, kSecond, 60));
    EXPECT_EQ(smOf(l.credit(std::vector{sm(1, 0, kSecond, 40)}, kSecond)),
              (std::vector<std::uint64_t>{kBusySecond * 2 / 5, 0, 0}));
    EXPECT_EQ(smOf(l.credit(std::vector{sm(2, 0, kSecond, 40)}, kSecond)),
              (std::vector<std::uint64_t>{0, kBusySecond / 5, 0}));
}

// A row newer than the device's newest sample waits for the samples that
// cover it; one the device never covers is let go after the horizon.
TEST(BusyLedger, RowsWaitForTheDeviceSamplesThatCoverThem) {
    BusyLedger l = ledger();
    l.addDeviceSamples(Engine::sm, every100ms(0, kSecond / 2, 100));
    EXPECT_TRUE(l.credit(std::vector{sm(1, 0, kSecond, 50)}, kSecond).empty());
    l.addDeviceSamples(Engine::sm, every100ms(kSecond / 2, kSecond, 0));
    EXPECT_EQ(smOf(l.credit({}, kSecond)), (std::vector<std::uint64_t>{kBusySecond / 2, 0, 0}));
    EXPECT_TRUE(l.credit({}, kSecond).empty()); // nothing twice

    EXPECT_TRUE(l.credit(std::vector{sm(2, kSecond, 2 * kSecond, 50)}, 2 * kSecond).empty());
    EXPECT_TRUE(l.credit({}, 70 * kSecond).empty());
    l.addDeviceSamples(Engine::sm, every100ms(kSecond, 2 * kSecond, 100));
    EXPECT_TRUE(l.credit({}, 70 * kSecond).empty());
}

// Without device samples the rows alone count, each for its whole window.
TEST(BusyLedger, UnsampledEnginesCreditTheRows) {
    BusyLedger l = ledger();
    l.setUnsampled(Engine::sm);
    RowClaim r = sm(1, 0, 3 * kSecond, 50);
    r.percent[static_cast<std::size_t>(Engine::decoder)] = 10;
    l.addDeviceSamples(Engine::decoder, every100ms(0, 3 * kSecond, 100));
    const std::vector<Credit> credits = l.credit(std::vector{r}, 3 * kSecond);
    ASSERT_EQ(credits.size(), 1U);
    EXPECT_EQ(credits[0].busy, (EngineTimes{kBusySecond * 3 / 2, 0, 0, kBusySecond * 3 / 10}));
}

// The first device sample starts the chain; each later one stands for the
// time since the one before, at most the longest gap; samples not newer
// than the newest taken are ignored.
TEST(BusyLedger, DeviceSamplesChainByTimeStamp) {
    BusyLedger l = ledger();
    l.addDeviceSamples(Engine::sm, std::vector<DeviceSample>{{0, 100}, {kSecond, 50}});
    EXPECT_EQ(l.deviceBusy()[0], kBusySecond / 2);
    l.addDeviceSamples(Engine::sm, std::vector<DeviceSample>{{kSecond, 100}, {kSecond / 2, 100}});
    EXPECT_EQ(l.deviceBusy()[0], kBusySecond / 2);
    l.addDeviceSamples(Engine::sm, std::vector<DeviceSample>{{11 * kSecond, 100}});
    EXPECT_EQ(l.deviceBusy()[0], kBusySecond / 2 + 2 * kBusySecond);
    EXPECT_EQ(l.newest(Engine::sm), 11 * kSecond);
    EXPECT_EQ(l.newest(Engine::memory), std::nullopt);
}

} // namespace
