// The XID table's meanings and actions, the counters' first publishing at 0
// and their family in both formats.
#include "xid.h"
#include "xid_exposition.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Each row pins the code's action exactly but its meaning only by a fragment, so a text may be
// reworded as long as that fragment survives, in the same letter case.
struct MeaningCase {
    std::uint64_t code;
    XidAction action;
    const char* meaningHas; // a word of its meaning
};

// The codes that mean "drain and reset the node" and those that do not,
// and a code outside the table.
TEST(XidMeaning, SaysWhichCodesNeedTheNodeDrainedAndReset) {
    // The last two rows are the fallbacks: kUnknownXid and a code outside the table both give
    // Watch, each with its own text.
    const std::vector<MeaningCase> cases = {
        {13, XidAction::RestartApplication, "graphics"},
        {31, XidAction::RestartApplication, "page fault"},
        {43, XidAction::RestartApplication, "stopped"},
        {45, XidAction::RestartApplication, "cleanup"},
        {48, XidAction::DrainAndReset, "double-bit"},
        {61, XidAction::Watch, "micro-controller"},
        {62, XidAction::DrainAndReset, "halt"},
        {63, XidAction::Watch, "remap"},
        {64, XidAction::DrainAndReset, "failed"},
        {68, XidAction::RestartApplication, "decoder"},
        {69, XidAction::RestartApplication, "class"},
        {74, XidAction::DrainAndReset, "NVLink"},
        {79, XidAction::DrainAndReset, "fallen off the bus"},
        {92, XidAction::Watch, "single-bit"},
        {94, XidAction::RestartApplication, "contained"},
        {95, XidAction::DrainAndReset, "uncontained"},
        {119, XidAction::DrainAndReset, "GSP"},
        {120, XidAction::DrainAndReset, "GSP"},
        {kUnknownXid, XidAction::Watch, "does not name"},
        {12345, XidAction::Watch, "not among"},
    };
    for (const MeaningCase& c : cases) {
        const XidMeaning m = xidMeaning(c.code);
        // The code comes back as asked even outside the table: 12345 returns 12345, not
        // kUnknownXid.
        EXPECT_EQ(m.code, c.code);
        EXPECT_EQ(m.action, c.action) << c.code;
        EXPECT_NE(std::string(m.meaning).find(c.meaningHas), std::string::npos)
            << c.code << ": " << m.meaning;
        // Holds for the fallback texts as well as for the table's entries.
        EXPECT_EQ(std::string(m.meaning).find('\n'), std::string::npos) << c.code;
    }
    EXPECT_EQ(actionText(XidAction::DrainAndReset), "drain and reset the node");
    EXPECT_EQ(actionText(XidAction::RestartApplication), "restart the application");
    EXPECT_EQ(actionText(XidAction::Watch), "watch");
}

// Far past the clock's epoch, so a first-seen time left at its default would look 1000 hours old:
// its hold would be over, and the check at 999 ms would see 2 instead of 0.
const XidBook::Clock::time_point kStart = XidBook::Clock::time_point{} + 1000h;

// A code new on a GPU stays at 0 for the hold while later events count on
// under it; a code seen before counts at once; the same code on another GPU
// is a counter of its own, held from its own first event.
TEST(XidBook, ANewCodeIsPublishedAtZeroForTheHold) {
    XidBook book;
    // True only for the first event of a GPU and code pair. That event also fixes the creation
    // time: the second one's 5'100'000 does not replace 5'000'000.
    EXPECT_TRUE(book.count(0, "GPU-a", 79, kStart, 5'000'000));
    EXPECT_FALSE(book.count(0, "GPU-a", 79, kStart + 100ms, 5'100'000));
    EXPECT_EQ(book.published(kStart + 999ms, 1s),
              (std::vector<XidCount>{{0, "GPU-a", 79, 0, 5'000'000}}));
    EXPECT_TRUE(book.count(1, "GPU-b", 79, kStart + 1s, 6'000'000));
    EXPECT_TRUE(book.count(0, "GPU-a", 13, kStart + 1s, 6'000'000));
    // The hold ends when the age equals it: 79 on GPU-a is exactly 1 s old and shows both events
    // at once, while the two codes first seen now are at age 0 and stay at 0. Rows come by GPU,
    // then code, so 13 precedes 79 although it was counted later.
    EXPECT_EQ(book.published(kStart + 1s, 1s),
              (std::vector<XidCount>{{0, "GPU-a", 13, 0, 6'000'000},
                                     {0, "GPU-a", 79, 2, 5'000'000},
                                     {1, "GPU-b", 79, 0, 6'000'000}}));
    // No new event is needed to end a hold; the time passed in decides. Both later codes are now 1
    // s old and show their single event.
    EXPECT_EQ(book.published(kStart + 2s, 1s),
              (std::vector<XidCount>{{0, "GPU-a", 13, 1, 6'000'000},
                                     {0, "GPU-a", 79, 2, 5'000'000},
                                     {1, "GPU-b", 79, 1, 6'000'000}}));
    // Without a hold, every count at once.
    EXPECT_EQ(book.published(kStart + 1s, 0ms).front().count, 1U);
}

TEST(XidExposition, OneCounterPerGpuAndCodeInBothFormats) {
    // The quotes in the first uuid must come out escaped in the label. The creation times cover
    // half a second and a whole one.
    const std::vector<XidCount> counts = {{0, "GPU-\"a\"", 13, 0, 1'700'000'000'500'000},
                                          {1, "GPU-b", 79, 2, 1'700'000'001'000'000}};
    std::string text;
    appendXidErrors(text, counts, MetricsFormat::Text);
    // The text format names the family with its _total suffix in HELP and TYPE and writes no
    // creation times. A count of 0 still gets its line.
    EXPECT_EQ(text, "# HELP korvane_gpu_xid_errors_total XID errors the driver reported for the "
                    "GPU, by code, since the exporter started (a code is first published at 0).\n"
                    "# TYPE korvane_gpu_xid_errors_total counter\n"
                    "korvane_gpu_xid_errors_total{gpu=\"0\",uuid=\"GPU-\\\"a\\\"\",xid=\"13\"} 0\n"
                    "korvane_gpu_xid_errors_total{gpu=\"1\",uuid=\"GPU-b\",xid=\"79\"} 2\n");
    std::string open;
    appendXidErrors(open, counts, MetricsFormat::OpenMetrics);
    // OpenMetrics names the family without _total, which only the samples carry, and each total is
    // followed by its _created line. That time is in seconds without trailing zeros:
    // 1'700'000'000'500'000 microseconds become 1700000000.5. No "# EOF" is expected, since that
    // ends a whole exposition, not one family.
    EXPECT_EQ(open, "# HELP korvane_gpu_xid_errors XID errors the driver reported for the "
                    "GPU, by code, since the exporter started (a code is first published at 0).\n"
                    "# TYPE korvane_gpu_xid_errors counter\n"
                    "korvane_gpu_xid_errors_total{gpu=\"0\",uuid=\"GPU-\\\"a\\\"\",xid=\"13\"} 0\n"
                    "korvane_gpu_xid_errors_created{gpu=\"0\",uuid=\"GPU-\\\"a\\\"\",xid=\"13\"} "
                    "1700000000.5\n"
                    "korvane_gpu_xid_errors_total{gpu=\"1\",uuid=\"GPU-b\",xid=\"79\"} 2\n"
                    "korvane_gpu_xid_errors_created{gpu=\"1\",uuid=\"GPU-b\",xid=\"79\"} "
                    "1700000001\n");
    std::string none;
    // With no counts even the HELP and TYPE lines are left out.
    appendXidErrors(none, {}, MetricsFormat::Text);
    EXPECT_EQ(none, "");
}

} // namespace
