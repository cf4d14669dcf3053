// The windows rows stand for, on hand-made rows. Times in milliseconds
// written as microseconds (x 1000).
#include "usage_rows.h"

#include <gtest/gtest.h>

namespace {

constexpr std::uint64_t kMs = 1000;
constexpr std::uint64_t kSecond = 1000 * kMs;

// A row stands for the time since the process's previous row; the first
// one since firstFrom where device samples bound it, else since the
// device's previous poll; a row not newer than that stands for nothing.
TEST(RowWindows, SinceThePreviousRow) {
    for (const bool bounded : {true, false}) {
        SCOPED_TRACE(bounded);
        RowWindows w(kSecond);
        RowWindows::Process p;
        p.firstFrom = 0;
        w.beginPoll(4 * kSecond, 100 * kMs, bounded);
        EXPECT_EQ(w.windowStart(p, 4500 * kMs), bounded ? 0 : 4 * kSecond);
        w.beginPoll(5 * kSecond, 100 * kMs, bounded);
        w.beginPoll(6 * kSecond, 100 * kMs, bounded); // no row at 6 s
        EXPECT_EQ(w.windowStart(p, 6900 * kMs), 4500 * kMs);
        EXPECT_EQ(w.windowStart(p, 6900 * kMs), std::nullopt);
        EXPECT_FALSE(w.everyPeriod());
    }
}

// Rows at poll after poll, polled less often than the sample period: the
// driver keeps a record every period, so a row after a poll without one
// stands for no more than the time since that poll (and one period).
TEST(RowWindows, RowsAtEveryPollShowARecordEveryPeriod) {
    struct Case {
        std::uint64_t interval;
        std::uint64_t period;
        bool everyPeriod;
    };
    const Case cases[] = {
        {kSecond, 100 * kMs, true},
        {150 * kMs, 100 * kMs, true},
        {140 * kMs, 100 * kMs, false}, // polls about as often as records come
        {10 * kMs, 100 * kMs, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interval);
        RowWindows w(c.interval);
        RowWindows::Process p;
        std::uint64_t poll = 0;
        for (std::size_t k = 0; k <= RowWindows::kRowsToTell; ++k) {
            w.beginPoll(poll, c.period, true);
            poll += c.interval;
            ASSERT_TRUE(w.windowStart(p, poll - kMs).has_value());
        }
        w.beginPoll(poll, c.period, true); // a poll without a row
        poll += 5 * c.interval;
        w.beginPoll(poll, c.period, true);
        EXPECT_EQ(w.everyPeriod(), c.everyPeriod);
        const std::uint64_t lastRow = *p.lastRow;
        EXPECT_EQ(w.windowStart(p, poll + 50 * kMs), c.everyPeriod ? poll - c.period : lastRow);
    }
    // Without device samples the period is unknown: never.
    RowWindows w(kSecond);
    RowWindows::Process p;
    for (std::uint64_t k = 0; k < 2 * RowWindows::kRowsToTell; ++k) {
        w.beginPoll(k * kSecond, std::nullopt, false);
        (void)w.windowStart(p, (k + 1) * kSecond - kMs);
    }
    EXPECT_FALSE(w.everyPeriod());
}

// Rows that come only now and then (sparse records) never look like a
// record every period.
TEST(RowWindows, SparseRowsKeepTheirWindows) {
    RowWindows w(kSecond);
    RowWindows::Process p;
    std::uint64_t expectedFrom = 0;
    for (std::uint64_t k = 1; k <= 40; ++k) {
        w.beginPoll((k - 1) * kSecond, 100 * kMs, true);
        if (k % 3 == 0) { // a row every third poll
            const std::uint64_t stamp = k * kSecond - 300 * kMs;
            EXPECT_EQ(w.windowStart(p, stamp), expectedFrom);
            expectedFrom = stamp;
        }
        EXPECT_FALSE(w.everyPeriod());
    }
}

} // namespace
