// The stand-in's timeline: what the scenario's lines make the driver answer
// at a given time, computed without a clock.
#include "scenario.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// The text stands for a whole scenario file, so each test carries its own lines. Malformed text
// does not end the test here: it comes back as a Scenario whose init is 999, which the malformed
// lists further down rely on.
Scenario parsed(const std::string& text) {
    std::istringstream in(text);
    return parseScenario(in, "test");
}

// Scenario times are milliseconds from 0, while sample time stamps are epoch microseconds, so a
// sample at t ms is stamped kZero + t * 1000. Being far above 0, it lets a lastSeen of 0 mean
// "before the first sample".
constexpr std::uint64_t kZero = 1'700'000'000'000'000; // epoch time stamp of 0 ms, us

// Asks for the size first and copies second, both at the same now: with two different times an
// interval could begin or end between them, and n would no longer match the entries. Just the pid
// and the memory are kept for comparing.
std::vector<std::pair<unsigned int, std::uint64_t>> listAt(const ProcessList& list,
                                                           std::uint64_t now) {
    const unsigned int n = list.size(0, now);
    // The elements start zeroed, so an entry that copy left unwritten would show up as pid 0 and
    // fail the comparison.
    std::vector<nvmlProcessInfo_v2_t> infos(n);
    list.copy(infos.data(), n, 0, now);
    std::vector<std::pair<unsigned int, std::uint64_t>> entries;
    entries.reserve(infos.size());
    for (const nvmlProcessInfo_v2_t& info : infos) {
        entries.emplace_back(info.pid, info.usedGpuMemory);
    }
    return entries;
}

// Timed entries follow the static ones in the order of their lines, not of their start: at 300 pid
// 1, which has just begun again, still comes before pid 2, which has been there since 50.
TEST(StandInTimeline, ListsHoldTheEntriesWhoseIntervalHoldsNow) {
    const Scenario s = parsed("device 0 compute-process 7 70\n"     // static, always first
                              "device 0 process 1 0 100 10\n"       // [0, 100)
                              "device 0 process 1 300 end\n"        // again from 300, 0 bytes
                              "device 0 process 2 50 400 na\n"      // [50, 400)
                              "device 0 graphics-process 3 0 200\n" // the graphics list
                              "device 0 graphics-process 4 44\n");  // static graphics entry
    // The macro is -1 in nvml.h; converted to the unsigned 64-bit type of usedGpuMemory it becomes
    // the largest value, so it cannot be mistaken for the 0 bytes of pid 1's second line.
    constexpr std::uint64_t na = NVML_VALUE_NOT_AVAILABLE;
    using Entries = std::vector<std::pair<unsigned int, std::uint64_t>>;
    struct Case {
        std::uint64_t now;
        Entries compute;
        Entries graphics;
    };
    // The times sit on the edges of the intervals: an entry is there at its start and gone at its
    // end. The last case takes the final millisecond before kEndOfTime, where a line written with
    // "end" must still hold.
    const Case cases[] = {
        {0, {{7, 70}, {1, 10}}, {{4, 44}, {3, 0}}},
        {50, {{7, 70}, {1, 10}, {2, na}}, {{4, 44}, {3, 0}}},
        {100, {{7, 70}, {2, na}}, {{4, 44}, {3, 0}}}, // TO is outside
        {200, {{7, 70}, {2, na}}, {{4, 44}}},
        {300, {{7, 70}, {1, 0}, {2, na}}, {{4, 44}}},
        {400, {{7, 70}, {1, 0}}, {{4, 44}}},
        {kEndOfTime - 1, {{7, 70}, {1, 0}}, {{4, 44}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.now);
        EXPECT_EQ(listAt(s.devices[0].compute, c.now), c.compute);
        EXPECT_EQ(listAt(s.devices[0].graphics, c.now), c.graphics);
    }
    // Copying fewer entries than the list holds writes only those.
    nvmlProcessInfo_v2_t one[2]{};
    // At 50 the compute list holds three entries, but there is room for one. The second element
    // keeps the zeros of its initializer, which shows that copy stops at the count it is given.
    s.devices[0].compute.copy(one, 1, 0, 50);
    EXPECT_EQ(one[0].pid, 7U);
    EXPECT_EQ(one[1].pid, 0U);
}

struct Sample {
    unsigned int pid;
    std::uint64_t ms; // time of the sample
    // The order matters: samplesAt and the case tables fill this struct by position, in the order
    // in which a busy line gives its four percentages.
    unsigned int sm, mem, enc, dec;
    bool operator==(const Sample&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Sample. Without it a failed comparison would print the raw bytes of the struct.
void PrintTo(const Sample& s, std::ostream* os) {
    *os << "{" << s.pid << " @" << s.ms << " " << s.sm << " " << s.mem << " " << s.enc << " "
        << s.dec << "}";
}

// The two times differ in unit: now is in scenario milliseconds, lastSeen is a full epoch time
// stamp in microseconds, or 0 for no limit. The results are turned back into scenario milliseconds
// so that the tables stay readable.
std::vector<Sample> samplesAt(const Scenario& s, std::uint64_t now, unsigned long long lastSeen) {
    std::vector<Sample> out;
    for (const UtilizationSample& u : timedSamples(s, s.devices[0], now, kZero, lastSeen)) {
        // The division below drops any remainder, so a stamp that is off by some microseconds
        // would pass unnoticed without this check.
        EXPECT_EQ((u.timeStamp - kZero) % 1000, 0U);
        out.push_back(
            {u.pid, (u.timeStamp - kZero) / 1000, u.smUtil, u.memUtil, u.encUtil, u.decUtil});
    }
    return out;
}

// Samples fall on multiples of the period inside a line's interval, and a pid gives at most one
// row, its newest. At 249 pid 5 has had 0, 100 and 200 and answers 200; pid 6 began at 150, so its
// first sample is also 200.
TEST(StandInTimeline, NewestSamplePerPidAfterLastSeen) {
    const Scenario s = parsed("sample-period 100\n"
                              "device 0 busy 5 0 250 10 20 30 40\n"  // samples at 0, 100, 200
                              "device 0 busy 6 150 end 150 1 2 3\n"  // 200, 300, ...
                              "device 0 busy 5 500 600 60 0 0 0\n"   // 5 again at 500
                              "device 0 busy 7 30 90 1 1 1 1\n"      // holds no multiple
                              "device 0 busy 5 520 540 99 0 0 0\n"); // inside 5's, none
    const auto at = [](std::uint64_t ms) { return kZero + ms * 1000; };
    struct Case {
        std::uint64_t now;
        unsigned long long lastSeen;
        std::vector<Sample> expected;
    };
    // A sample exactly at now counts, as at 10'000, but one exactly at lastSeen does not. At 550
    // pid 5 answers 60 from its sample at 500: the line with 99 runs from 520 to 540 and so covers
    // no sample time.
    const Case cases[] = {
        {0, 0, {{5, 0, 10, 20, 30, 40}}},
        {99, 0, {{5, 0, 10, 20, 30, 40}}},
        {99, at(0), {}}, // not newer than lastSeen
        {100, at(0), {{5, 100, 10, 20, 30, 40}}},
        {249, 0, {{5, 200, 10, 20, 30, 40}, {6, 200, 150, 1, 2, 3}}},
        {399, at(200), {{6, 300, 150, 1, 2, 3}}}, // 5's newest is still at 200
        {399, at(300), {}},
        {550, at(300), {{5, 500, 60, 0, 0, 0}, {6, 500, 150, 1, 2, 3}}},
        {10'000, at(600), {{6, 10'000, 150, 1, 2, 3}}}, // 5's newest stays at 500
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.now << " after " << c.lastSeen);
        EXPECT_EQ(samplesAt(s, c.now, c.lastSeen), c.expected);
    }
}

// With a period of 250 the samples fall at 0, 250, 500 and 750. Both lines hold 500, where the
// later one gives 90. At 750 that line has just ended, so the first one gives 10 again.
TEST(StandInTimeline, OverlappingLinesOfAPidAndThePeriod) {
    const Scenario s = parsed("sample-period 250\n"
                              "device 0 busy 5 0 end 10 0 0 0\n"
                              "device 0 busy 5 500 750 90 0 0 0\n"); // the later line wins
    EXPECT_EQ(samplesAt(s, 499, 0), (std::vector<Sample>{{5, 250, 10, 0, 0, 0}}));
    EXPECT_EQ(samplesAt(s, 500, 0), (std::vector<Sample>{{5, 500, 90, 0, 0, 0}}));
    EXPECT_EQ(samplesAt(s, 999, 0), (std::vector<Sample>{{5, 750, 10, 0, 0, 0}}));
    // Without a sample-period line the period is 100 ms, which the rates test below depends on.
    EXPECT_EQ(parsed("device 0 busy 1 0 end 0 0 0 0\n").samplePeriod, 100U);
}

// The rates are added over the pids at one sample time and capped at 100. At 150 that time is 100:
// 30 + 50 = 80 and 5 + 10 = 15. At 299 it is 200: 120 and 105 both become 100. At 300 just pid 2
// is left.
TEST(StandInTimeline, RatesSumTheSamplesOfTheNewestSampleTime) {
    const Scenario s = parsed("device 0 busy 1 0 300 30 5 0 0\n"
                              "device 0 busy 2 100 end 50 10 0 0\n"
                              "device 0 busy 3 200 300 40 90 0 0\n"
                              "device 1 busy 1 0 end 7 8 0 0\n"
                              "device 1 utilization 0 87 40\n"); // a static line wins
    struct Case {
        std::uint64_t now;
        unsigned int gpu;
        unsigned int memory;
    };
    const Case cases[] = {
        {0, 30, 5},
        {150, 80, 15},
        {299, 100, 100},
        {300, 50, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.now);
        const nvmlUtilization_t rates = timedRates(s, s.devices[0], c.now);
        EXPECT_EQ(rates.gpu, c.gpu);
        EXPECT_EQ(rates.memory, c.memory);
    }
    // The flags are kept per device: busy lines turn on timed rates and samples for device 0,
    // while the utilization line of device 1 keeps its rates static although it has a busy line as
    // well.
    EXPECT_TRUE(s.devices[0].timedRates);
    EXPECT_FALSE(s.devices[1].timedRates);
    EXPECT_TRUE(s.devices[0].timedSamples);
}

// A session is broken for good by an outage that begins after it, even once the outage is over.
// The optional third number is the status such a session gets afterwards; during the outage itself
// the answer is still kDriverNotLoaded, as at 5500.
TEST(StandInTimeline, OutagesAndSessions) {
    const Scenario s = parsed("outage 1000 2000\n"
                              "outage 5000 6000 3\n");
    constexpr nvmlReturn_t ok = NVML_SUCCESS;
    struct Case {
        std::uint64_t now;
        // No value means a call made without a session, which just an outage in progress can
        // refuse. It differs from 0, a session begun at time 0 that has outlived the earlier
        // outages.
        std::optional<std::uint64_t> sessionBegan;
        nvmlReturn_t expected;
    };
    const Case cases[] = {
        {999, 0, ok},
        {999, std::nullopt, ok},
        {1000, 0, kDriverNotLoaded},
        {1500, std::nullopt, kDriverNotLoaded}, // nvmlInit_v2 too
        {2000, std::nullopt, ok},               // a new session can begin
        {2000, 0, kDriverNotLoaded},            // the old one answers the outage's status
        {4000, 999, kDriverNotLoaded},
        {4000, 2000, ok}, // begun after the outage
        {5500, 2000, kDriverNotLoaded},
        {6000, 2000, 3},
        {6000, 0, 3}, // the latest outage it outlived answers
        {6000, 6000, ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.now << " began "
                     << (c.sessionBegan ? std::to_string(*c.sessionBegan) : std::string("none")));
        EXPECT_EQ(outageStatus(s, c.now, c.sessionBegan), c.expected);
    }
    EXPECT_EQ(outageStatus(parsed(""), 1500, 0), ok);
}

// The wait runs to the furthest end among the hangs that hold now. At 1000 that is 4000, so 3000
// ms: the overlapping hang that begins at 3000 is not chained on. At 3500 both hold and the later
// end, 6000, gives 2500.
TEST(StandInTimeline, HangsHoldACallUntilTheirEnd) {
    const Scenario s = parsed("hang 1000 4000\nhang 3000 6000\nhang 9000 end\n");
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {999, 0},
        {1000, 3000},
        {3500, 2500},
        {5999, 1},
        {6000, 0},
        {8999, 0},
        {9000, std::uint64_t{24} * 60 * 60 * 1000}, // "end": a day
    };
    for (const auto& [now, wait] : cases) {
        EXPECT_EQ(hangWait(s, now), wait) << now;
    }
    EXPECT_EQ(hangWait(parsed(""), 1000), 0U);
}

// The loss begins at the given millisecond and has no end. Device 0 has no such line and answers
// success up to the last moment.
TEST(StandInTimeline, LostDevice) {
    const Scenario s = parsed("device 1 lost 300\n");
    EXPECT_EQ(lostStatus(s.devices[0], kEndOfTime - 1), NVML_SUCCESS);
    EXPECT_EQ(lostStatus(s.devices[1], 299), NVML_SUCCESS);
    EXPECT_EQ(lostStatus(s.devices[1], 300), kGpuIsLost);
    EXPECT_EQ(lostStatus(s.devices[1], 100'000), kGpuIsLost);
}

TEST(StandInTimeline, Parsing) {
    // Without a timeline line nothing changes: the static answers stay.
    const Scenario plain =
        parsed("device 0 compute-process 5 10\ndevice 0 graphics-process 6 na\n");
    EXPECT_FALSE(plain.timeline);
    EXPECT_FALSE(plain.devices[0].timedSamples);
    EXPECT_FALSE(plain.devices[0].timedRates);
    // An entry without an interval goes to runs and leaves timed empty, so a scenario of static
    // lines does not become a timeline.
    EXPECT_EQ(plain.devices[0].graphics.runs.size(), 1U);
    EXPECT_TRUE(plain.devices[0].graphics.timed.empty());

    // Static sample lines keep a timeline scenario's device on them.
    const Scenario mixed = parsed("device 0 process 1 0 end\ndevice 0 sample 1 5 1 2 3 4\n"
                                  "device 1 sizing 6 0\ndevice 2 busy 1 0 end 1 1 1 1\n");
    // The timeline flag belongs to the whole scenario, timedSamples to one device. The sample line
    // of device 0 and the sizing line of device 1 keep both off timed samples, although device 2
    // has a busy line.
    EXPECT_TRUE(mixed.timeline);
    EXPECT_FALSE(mixed.devices[0].timedSamples);
    EXPECT_FALSE(mixed.devices[1].timedSamples);
    EXPECT_TRUE(mixed.devices[2].timedSamples);

    const Scenario offset = parsed("clock-offset 60000\noutage 10 end 4\n");
    EXPECT_EQ(offset.clockOffset, 60000U);
    ASSERT_EQ(offset.outages.size(), 1U);
    EXPECT_EQ(offset.outages[0].to, kEndOfTime);
    EXPECT_EQ(offset.outages[0].after, 4U);

    // Malformed lines make nvmlInit_v2 answer 999.
    const char* const malformed[] = {
        "sample-period 0\n",
        "outage 10 10\n",
        "device 0 process 1 20 10\n",
        "device 0 process 1 0 end 5 6\n",
        "device 0 busy 1 0 end 1 2 3\n",
        "device 0 lost\n",
        "device 0 process 1 0 x\n",
    };
    for (const char* text : malformed) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parsed(text).init, 999U);
    }
}

// The record models: every period, each record the share of the period
// before it; irregular, each the share since the one before, none where it
// is 0; rows the newest or the mean of the records newer than lastSeen.
TEST(StandInTimeline, RecordsAndRowsFollowTheModel) {
    // After the pid come the four percentages, then pairs of start and end: busy from 0 to 150 and
    // from 300 to 400. The second period is half filled, hence its record of 80 x 50 / 100 = 40.
    const std::string busy = "sample-period 100\n"
                             "device 0 bursts 5 80 40 0 0 0 150 300 400\n";
    {
        const Scenario s = parsed("rows average\n" + busy);
        std::vector<std::pair<std::uint64_t, std::uint32_t>> sm;
        for (const Record& r : recordsOf(s, s.devices[0], 5, 1000)) {
            sm.emplace_back(r.t, r.percent[0]);
        }
        // (0,100]: 80; (100,200]: 40; (300,400]: 80; (200,300] idle: none.
        EXPECT_EQ(sm, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{
                          {100, 80}, {200, 40}, {400, 80}}));
        // With lastSeen at 150 ms the record at 100 is left out, and those at 200 and 400 remain.
        // The row averages their values but carries the time stamp of the newer one.
        const auto rows = timedSamples(s, s.devices[0], 1000, kZero, kZero + 150'000);
        ASSERT_EQ(rows.size(), 1U);
        EXPECT_EQ(rows[0].timeStamp, kZero + 400'000);
        EXPECT_EQ(rows[0].smUtil, 60U); // the mean of 40 and 80
    }
    {
        const Scenario s = parsed("rows newest\n" + busy);
        const auto rows = timedSamples(s, s.devices[0], 1000, kZero, kZero + 150'000);
        ASSERT_EQ(rows.size(), 1U);
        EXPECT_EQ(rows[0].smUtil, 80U);
        // lastSeen equals the stamp of the newest record, so nothing is newer and there is no row
        // at all, rather than a row of zeros.
        EXPECT_TRUE(timedSamples(s, s.devices[0], 1000, kZero, kZero + 400'000).empty());
    }
    {
        // The process is busy without a pause for 10 s. Idle stretches give no record, so a gap in
        // the load would let the distance between two records exceed 700 and break the bounds
        // checked below.
        const Scenario s = parsed("records irregular 300 700\ndevice 0 busy 5 0 10000 50 0 0 0\n");
        std::uint64_t previous = 0;
        std::uint64_t busyPercentMs = 0;
        for (const Record& r : recordsOf(s, s.devices[0], 5, 20'000)) {
            EXPECT_GE(r.t - previous, 300U);
            EXPECT_LE(r.t - previous, 700U);
            // Weighting each percentage by the time it covers must give back the whole load
            // whatever the spacing: 50 x 10'000 = 500'000. The tolerance of 1 %, 5'000, leaves
            // room for percentages stored as whole numbers.
            busyPercentMs += r.percent[0] * (r.t - previous);
            previous = r.t;
        }
        EXPECT_GE(previous, 10'000U); // the last record holds the end
        EXPECT_NEAR(static_cast<double>(busyPercentMs), 50.0 * 10'000, 0.01 * 50 * 10'000);
        // The same sequence every time.
        EXPECT_EQ(recordsOf(s, s.devices[0], 5, 20'000).size(),
                  recordsOf(s, s.devices[0], 5, 20'000).size());
    }
}

// The device's own samples: the share of each period that the busy and
// invisible lines fill, at most 100; the newest of the buffer; the energy
// counter from the idle and peak power.
TEST(StandInTimeline, DeviceSamplesAndEnergy) {
    // At 450 the finished periods end at 100, 200, 300 and 400; a buffer of 3 drops the oldest.
    // Unlike the records of a process, an idle period still gives a sample, the 0 at 400.
    const Scenario s = parsed("sample-period 100\ndevice-buffer 3\n"
                              "device 0 busy 5 0 200 70 0 0 10\n"
                              "device 0 invisible 100 300 50 20 0 0\n"
                              "device 0 power 50 250\n");
    const auto values = [&](unsigned int type, unsigned long long lastSeen) {
        std::vector<std::pair<std::uint64_t, std::uint32_t>> v;
        // sampleValue is a union, so the member read must be the one that was filled; for these
        // percentages it is uiVal.
        for (const nvmlSample_t& x : deviceSamples(s, s.devices[0], type, 450, kZero, lastSeen)) {
            v.emplace_back((x.timeStamp - kZero) / 1000, x.sampleValue.uiVal);
        }
        return v;
    };
    using V = std::vector<std::pair<std::uint64_t, std::uint32_t>>;
    EXPECT_EQ(values(1, 0), (V{{200, 100}, {300, 50}, {400, 0}})); // 70 + 50 capped
    EXPECT_EQ(values(2, kZero + 200'000), (V{{300, 20}, {400, 0}}));
    EXPECT_EQ(values(4, kZero + 300'000), (V{{400, 0}}));
    // 50 W x 450 ms plus 200 W x the busy time: (70 + 100 + 50) % of 100 ms.
    EXPECT_EQ(energyAt(s, s.devices[0], 450), 50U * 450 + 200U * 220);
}

} // namespace

// Health keys: steps and ramps, the last begun line giving the value, 0
// before the first; throttle phases add their bits to clock-reasons.
TEST(StandInHealth, ValuesOverTime) {
    // Ramps interpolate and drop the fraction of the result: at 1999 the temperature is 40 + 40 x
    // 999 / 2000 = 59.98, so 59. Falling ramps do the same: the limit at 999 is 100.2, so 100,
    // where cutting the drop of 199.8 to 199 first would give 101. After its end a ramp keeps its
    // last value.
    const Scenario s = parsed("device 0 temperature 40\n"
                              "device 0 temperature ramp 1000 3000 40 80\n"
                              "device 0 temperature at 5000 60\n"
                              "device 0 power-limit ramp 0 1000 300 100\n"
                              "device 0 ecc-uncorrected-volatile at 3000 1\n"
                              "device 0 clock-reasons 1\n"
                              "device 0 throttle 2000 4000 0x40\n"
                              "device 0 throttle 3000 5000 0x80\n"
                              "device 1 throttle 100 200 4\n");
    const HealthLines& h = s.devices[0].health;
    struct Case {
        std::uint64_t now;
        std::uint64_t temperature;
        std::uint64_t limit;
        std::uint64_t ecc;
        std::uint64_t reasons;
    };
    const Case cases[] = {
        {0, 40, 300, 0, 0x1},
        {500, 40, 200, 0, 0x1},
        {999, 40, 100, 0, 0x1},
        {1000, 40, 100, 0, 0x1},
        {1999, 59, 100, 0, 0x1},
        {2000, 60, 100, 0, 0x41},
        {2999, 79, 100, 0, 0x41},
        {3000, 80, 100, 1, 0xC1},
        {4000, 80, 100, 1, 0x81},
        {5000, 60, 100, 1, 0x1},
        {kEndOfTime - 1, 60, 100, 1, 0x1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.now);
        EXPECT_EQ(healthValue(h, "temperature", c.now), c.temperature);
        EXPECT_EQ(healthValue(h, "power-limit", c.now), c.limit);
        EXPECT_EQ(healthValue(h, "ecc-uncorrected-volatile", c.now), c.ecc);
        // Phases that overlap are joined bit by bit with the static line: at 3000 0x1, 0x40 and
        // 0x80 give 0xC1, and at 4000 the first phase has ended, which leaves 0x81.
        EXPECT_EQ(clockReasons(h, c.now), c.reasons);
    }
    // A key without any line has no value at all, which callers must tell apart from the 0 of a
    // key whose first line has not begun yet.
    EXPECT_EQ(healthValue(h, "pstate", 0), std::nullopt);
    // Phases alone give the reasons: none outside them.
    EXPECT_EQ(clockReasons(s.devices[1].health, 150), 4U);
    // The end of a phase is outside it, so 200 already answers 0.
    EXPECT_EQ(clockReasons(s.devices[1].health, 200), 0U);
}

// What a call that reads keys answers: its own fails line first, then a
// key's, then 3 without lines.
TEST(StandInHealth, CallStatus) {
    // One key with a line is enough for a call to succeed: two of the four remap keys have none. A
    // fails line beats a value, whether it names a key, as for pcie-replays, or the call, as for
    // the temperature.
    const Scenario s = parsed("device 0 remapped-correctable 2\n"
                              "device 0 remap-failed at 100 1\n"
                              "device 0 fails pcie-replays 4\n"
                              "device 0 pcie-replays 7\n"
                              "device 0 fails nvlink 3 replay 3\n"
                              "device 0 fails nvmlDeviceGetTemperature 4\n"
                              "device 0 temperature 50\n"
                              "device 0 serial \"1320\"\n"
                              "device 0 fan 0 30\n"
                              "device 0 fan 2 50\n");
    const HealthLines& h = s.devices[0].health;
    const std::vector<std::string> remap = {"remapped-correctable", "remapped-uncorrectable",
                                            "remap-pending", "remap-failed"};
    struct Case {
        const char* call;
        std::vector<std::string> keys;
        nvmlReturn_t status;
    };
    const Case cases[] = {
        {"nvmlDeviceGetRemappedRows", remap, NVML_SUCCESS},
        {"nvmlDeviceGetPcieReplayCounter", {"pcie-replays"}, NVML_ERROR_NO_PERMISSION},
        {"nvmlDeviceGetNvLinkErrorCounter", {"nvlink 3 replay"}, NVML_ERROR_NOT_SUPPORTED},
        {"nvmlDeviceGetNvLinkErrorCounter", {"nvlink 2 replay"}, NVML_ERROR_NOT_SUPPORTED},
        {"nvmlDeviceGetTemperature", {"temperature"}, NVML_ERROR_NO_PERMISSION},
        {"nvmlDeviceGetSerial", {"serial"}, NVML_SUCCESS},
        {"nvmlDeviceGetVbiosVersion", {"vbios"}, NVML_ERROR_NOT_SUPPORTED},
        {"nvmlDeviceGetFanSpeed_v2", {"fan 1"}, NVML_ERROR_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        // The inner parentheses are needed: they make a std::string first, whereas adding the
        // literal straight to c.call would add two pointers and not compile.
        SCOPED_TRACE(c.call + (" " + c.keys[0]));
        EXPECT_EQ(healthStatus(h, c.call, c.keys), c.status);
    }
    EXPECT_EQ(*h.keys.at("serial").text, "1320");
    // The count is the highest fan index plus one, not the number of lines: fans 0 and 2 give 3,
    // although fan 1 has no line and its speed is not supported.
    EXPECT_EQ(fanCount(h), 3U);
    EXPECT_EQ(fanCount(parsed("device 0 temperature 1\n").devices[0].health), 0U);
}

TEST(StandInHealth, Parsing) {
    const Scenario s = parsed("device 1 nvlink 17 sent ramp 0 1000 0 1024\n"
                              "driver-version \"470.256.02\"\n"
                              "cuda-version 11040\n"
                              "fails nvmlSystemGetNVMLVersion 3\n"
                              "driver-symbols 470\n");
    EXPECT_FALSE(s.timeline); // health lines leave the other calls as they are
    // A key may be several words, looked up with single spaces between them. Halfway through the
    // ramp from 0 to 1024 the value is 512.
    EXPECT_EQ(healthValue(s.devices[1].health, "nvlink 17 sent", 500), 512U);
    // Lines that do not begin with a device go to s.system, which is read by the same functions as
    // the health of a device. The quotes of a text are not part of it.
    EXPECT_EQ(*s.system.keys.at("driver-version").text, "470.256.02");
    EXPECT_EQ(healthValue(s.system, "cuda-version", 0), 11040U);
    EXPECT_EQ(s.system.callFails.at("nvmlSystemGetNVMLVersion"), NVML_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(s.driverSymbols, 470U);

    // Besides missing, surplus and unreadable values, the list checks the scope of fails: a device
    // line refuses the name of a system call, and a line without a device refuses both a device
    // call and a device key.
    const char* const malformed[] = {
        "device 0 temperature\n",
        "device 0 temperature hot\n",
        "device 0 temperature ramp 10 10 1 2\n",
        "device 0 temperature at 10\n",
        "device 0 nvlink 0 speed 3\n",
        "device 0 fan x 3\n",
        "device 0 fails warp-speed 3\n",
        "device 0 fails nvmlSystemGetDriverVersion 3\n",
        "fails nvmlDeviceGetTemperature 3\n",
        "fails temperature 3\n",
        "device 0 throttle 5 1 4\n",
        "device 0 serial\n",
        "device 0 pstate 3 4\n",
        "driver-symbols 550\n",
    };
    for (const char* text : malformed) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parsed(text).init, 999U);
    }
}

namespace {

// MIG devices: each in its slot over its interval, with its UUID; its
// processes by slot; a GPU instance's SM activity as the mean of its gpm
// lines over the time asked; malformed lines refused.
TEST(StandInTimeline, MigDevicesAndTheirActivity) {
    const Scenario s = parsed("device 1 mig-mode 1\n"
                              "device 1 mig 0 1 0 1 1 4864 0 end\n"
                              "device 1 mig 2 3 1 2 1 9856 0 500\n"
                              "device 1 mig 2 5 0 3 3 19968 500 end\n"
                              "device 1 mig-process 2 8 100 900 64\n"
                              "device 1 mig-process 0 9 0 end\n"
                              "device 1 gpm-support 1\n"
                              "device 1 gpm 3 0 400 50\n"
                              "device 1 gpm 3 200 400 30\n");
    const StandInDevice& d = s.devices[1];
    // The index into mig is the position of the line, not the slot: entries 1 and 2 both use slot
    // 2, one until 500 and the other from 500 on, so at 500 just the second holds it.
    ASSERT_EQ(d.mig.size(), 3U);
    EXPECT_EQ(d.mig[1].uuid, "MIG-00000001-0003-0001-0002-000000000001");
    EXPECT_TRUE(d.mig[1].holds(499));
    EXPECT_FALSE(d.mig[1].holds(500));
    EXPECT_TRUE(d.mig[2].holds(500));
    // Process 8 runs in slot 2 from 100 to 900 and so moves from entry 1 to entry 2 when the slot
    // changes hands at 500, without a second line.
    const auto pids = [&](const StandInMig& m, std::uint64_t now) {
        std::vector<unsigned int> found;
        for (const TimedEntry& e : migEntries(d, m, now)) {
            found.push_back(e.pid);
        }
        return found;
    };
    // A process belongs to its slot, whichever device holds it then.
    EXPECT_EQ(pids(d.mig[1], 300), std::vector<unsigned int>{8});
    EXPECT_EQ(pids(d.mig[2], 600), std::vector<unsigned int>{8});
    EXPECT_EQ(pids(d.mig[0], 600), std::vector<unsigned int>{9});
    EXPECT_TRUE(pids(d.mig[1], 950).empty());
    EXPECT_EQ(d.gpmSupport, 1U);

    struct Case {
        unsigned int gi;
        std::uint64_t from;
        std::uint64_t to;
        double percent;
    };
    // Overlapping lines of an instance add up, and time without a line counts as 0. From 0 to 800:
    // (50 x 400 + 30 x 200) / 800 = 32.5. An instance without lines gives 0, and so does an empty
    // span, which has no length to divide by.
    const Case cases[] = {
        {3, 0, 200, 50},  {3, 200, 400, 80}, {3, 0, 800, 32.5},
        {3, 400, 800, 0}, {1, 0, 400, 0},    {3, 300, 300, 0},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(gpmActivity(d, c.gi, c.from, c.to), c.percent)
            << c.gi << " " << c.from << " " << c.to;
    }

    // In order: a slot that is too high, an empty interval, a missing one, a percentage above 100,
    // and a process without its interval.
    const char* const malformed[] = {
        "device 0 mig 64 1 0 1 1 10 0 end\n", "device 0 mig 0 1 0 1 1 10 5 5\n",
        "device 0 mig 0 1 0 1 1 10\n",        "device 0 gpm 1 0 end 101\n",
        "device 0 mig-process 0 1\n",
    };
    for (const char* text : malformed) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parsed(text).init, 999U);
    }
}

} // namespace
