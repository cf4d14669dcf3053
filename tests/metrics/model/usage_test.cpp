// The usage counters: crediting a poll, the owners' lifetime, and their
// exposition, on hand-made input.
#include "exposition.h"
#include "owner_values.h"
#include "usage.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using Clock = UsageBook::Clock;
using std::chrono::milliseconds;

DeviceProcess process(std::uint8_t sm, std::uint8_t mem, std::uint8_t enc, std::uint8_t dec,
                      std::uint64_t used) {
    DeviceProcess p;
    p.pid = 1;
    p.smPercent = sm;
    p.memoryPercent = mem;
    p.encoderPercent = enc;
    p.decoderPercent = dec;
    p.memoryUsed = used;
    return p;
}

TEST(UsageCredit, PercentTimesTimeAndMemoryHeldWithoutOverflow) {
    struct Case {
        const char* name;
        DeviceProcess p;
        std::uint64_t micros;
        UsageCounters after;
    };
    const std::uint64_t k80GiB = std::uint64_t{80} << 30;
    const std::vector<Case> cases = {
        {"oneSecondFullyBusy", process(100, 50, 3, 0, 1000), 1'000'000,
         UsageCounters{100'000'000, 50'000'000, 3'000'000, 0, 1000, 0, 0}},
        {"idleProcessHoldingMemory", process(0, 0, 0, 0, 3), 1'500'000,
         UsageCounters{0, 0, 0, 0, 4, 500'000, 0}},
        {"noMemoryFigure", process(10, 0, 0, 0, DeviceProcess::kNoMemory), 2'000'000,
         UsageCounters{20'000'000, 0, 0, 0, 0, 0, 0}},
        // 80 GiB for two minutes: 1.03e19 byte-microseconds, past 64 bits
        // if multiplied whole.
        {"eightyGiBForTwoMinutes", process(0, 0, 0, 0, k80GiB), 120'000'001,
         UsageCounters{0, 0, 0, 0, k80GiB * 120 + k80GiB / 1'000'000, k80GiB % 1'000'000, 0}},
    };
    for (const Case& c : cases) {
        UsageCounters counters;
        UsageBook::credit(counters, c.p, c.micros);
        EXPECT_EQ(counters, c.after) << c.name;
    }
    // Fractions of a byte-second carry into whole ones.
    UsageCounters counters;
    for (int i = 0; i < 4; ++i) {
        UsageBook::credit(counters, process(0, 0, 0, 0, 1), 250'000);
    }
    EXPECT_EQ(counters.memoryByteSeconds, 1U);
    EXPECT_EQ(counters.memoryByteMicroseconds, 0U);
}

TEST(UsageLabels, ListsOfLabelNames) {
    const OwnerLabelSet user = 1;
    const OwnerLabelSet session = 2;
    const OwnerLabelSet pod = 4;
    const OwnerLabelSet container = 8;
    const OwnerLabelSet job = 16;
    const std::vector<std::pair<const char*, std::optional<OwnerLabelSet>>> cases = {
        {"user,session,pod_uid,container_id,slurm_job", user | session | pod | container | job},
        {"pod_uid,container_id", pod | container},
        {"user", user},
        {"slurm_job,user,user", job | user},
        {"", 0},
        {"user,", std::nullopt},
        {",user", std::nullopt},
        {"gpu", std::nullopt},
        {"User", std::nullopt},
        {"user session", std::nullopt},
    };
    for (const auto& [list, labels] : cases) {
        EXPECT_EQ(parseOwnerLabels(list), labels) << list;
    }
    // Every label by its name, and the names of a set in the table's order.
    EXPECT_EQ(parseOwnerLabels(ownerLabelNames(kAllOwnerLabels)), kAllOwnerLabels);
    EXPECT_EQ(ownerLabelNames(job | user, ", "), "user, slurm_job");
    // Sessions key the owners by default where a session is a login only.
    EXPECT_EQ(defaultOwnerLabels(true), kAllOwnerLabels);
    EXPECT_EQ(defaultOwnerLabels(false), kAllOwnerLabels & ~session);
}

// Owners in order of gpu, uuid, then the labels' values in the table's
// order: numbers by value (an unknown one first), text by bytes.
TEST(UsageBook, OwnersInTheTablesOrder) {
    const OwnerKey keys[] = {
        {0, "GPU-a", owner({{"user", "ana"}})},
        {0, "GPU-a", owner({{"user", "ana"}, {"session", "9"}})},
        {0, "GPU-a", owner({{"user", "ana"}, {"session", "10"}})},
        {0, "GPU-a", owner({{"user", "ana"}, {"session", "10"}, {"pod_uid", "p"}})},
        {0, "GPU-a", owner({{"user", "bo"}})},
        {0, "GPU-b", owner({})},
        {1, "GPU-a", owner({})},
    };
    for (std::size_t i = 0; i + 1 < std::size(keys); ++i) {
        EXPECT_LT(keys[i], keys[i + 1]) << i;
        EXPECT_GT(keys[i + 1], keys[i]) << i;
    }
    OwnerKey fewer = keys[0];
    fewer.labels = 1;
    EXPECT_LT(fewer, keys[0]);
}

TEST(UsageBook, OwnersOutliveProcessesUntilRetention) {
    UsageBook book;
    const Clock::time_point t0{};
    OwnerKey ana{0, "GPU-a", owner({{"user", "ana"}, {"session", "3"}})};
    OwnerKey bo{0, "GPU-a", owner({{"user", "bo"}, {"session", "4"}})};
    UsageCounters& a = book.live(ana, t0, 0);
    a.processes = 2;
    const UsageCounters& b = book.live(bo, t0, 0);
    EXPECT_NE(&a, &b);
    EXPECT_EQ(&book.live(ana, t0, 0), &a); // the same owner twice

    // ana stays live, bo has no process after t0.
    (void)book.live(ana, t0 + milliseconds(900), 0);
    book.dropIdle(t0 + milliseconds(1000), milliseconds(1000));
    EXPECT_EQ(book.size(), 2U); // exactly the retention: kept
    book.dropIdle(t0 + milliseconds(1001), milliseconds(1000));
    ASSERT_EQ(book.size(), 1U);
    EXPECT_EQ(book.rows()[0].owner, ana);
    EXPECT_EQ(book.rows()[0].counters.processes, 2U);
    // The kept owner's counters go on; a dropped one comes back at zero.
    EXPECT_EQ(book.live(ana, t0 + milliseconds(1001), 0).processes, 2U);
    EXPECT_EQ(book.live(bo, t0 + milliseconds(1001), 0).processes, 0U);
}

TEST(UsageExposition, CountersPerOwnerWithCgroupLabelsOnlyWhereKnown) {
    Collection c;
    c.timestampMicroseconds = 1'000'000;
    std::vector<UsageRow> usage = {
        {OwnerKey{0, "GPU-a", owner({{"user", "ana"}, {"session", "3"}})},
         UsageCounters{150'000'000, 1, 0, 0, 7, 250'000, 2}},
        {OwnerKey{1, "GPU-b",
                  owner({{"pod_uid", "0f1e2d3c-0000-4000-8000-000000000001"},
                         {"container_id", "containerd://ab"},
                         {"slurm_job", "42"}})},
         UsageCounters{0, 0, 0, 100'000'000, 0, 0, 1}},
    };
    const std::string text = exposition(c, &usage);
    const std::string a = "{gpu=\"0\",uuid=\"GPU-a\",user=\"ana\",session=\"3\"}";
    const std::string b =
        "{gpu=\"1\",uuid=\"GPU-b\",user=\"\",session=\"\","
        "pod_uid=\"0f1e2d3c-0000-4000-8000-000000000001\",container_id=\"containerd://ab\","
        "slurm_job=\"42\"}";
    for (const std::string& line : std::vector<std::string>{
             std::string("# TYPE korvane_usage_sm_busy_seconds_total counter\n"),
             "korvane_usage_sm_busy_seconds_total" + a + " 1.5\n",
             "korvane_usage_sm_busy_seconds_total" + b + " 0\n",
             "korvane_usage_memory_busy_seconds_total" + a + " 0.00000001\n",
             "korvane_usage_decoder_busy_seconds_total" + b + " 1\n",
             "korvane_usage_memory_used_byte_seconds_total" + a + " 7.25\n",
             "korvane_usage_memory_used_byte_seconds_total" + b + " 0\n",
             "korvane_usage_processes_total" + a + " 2\n",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
    }
    // Labels the operator left out are not written; energy only where an
    // owner has some.
    EXPECT_EQ(text.find("korvane_usage_energy_joules_total"), std::string::npos);
    usage[0].owner.labels = ownerLabelSet("user");
    usage[0].counters.energyMillijoules = 1500;
    usage[1].owner.labels = ownerLabelSet("pod_uid,slurm_job");
    const std::string fewer = exposition(c, &usage);
    for (const std::string& line : std::vector<std::string>{
             "korvane_usage_sm_busy_seconds_total{gpu=\"0\",uuid=\"GPU-a\",user=\"ana\"} 1.5\n",
             "korvane_usage_energy_joules_total{gpu=\"0\",uuid=\"GPU-a\",user=\"ana\"} 1.5\n",
             "korvane_usage_processes_total{gpu=\"1\",uuid=\"GPU-b\","
             "pod_uid=\"0f1e2d3c-0000-4000-8000-000000000001\",slurm_job=\"42\"} 1\n",
         }) {
        EXPECT_NE(fewer.find(line), std::string::npos) << line << "\nin\n" << fewer;
    }
    // Without usage (a single run), or with no owner yet: no usage family.
    EXPECT_EQ(exposition(c).find("korvane_usage_"), std::string::npos);
    const std::vector<UsageRow> none;
    EXPECT_EQ(exposition(c, &none).find("korvane_usage_"), std::string::npos);
}

} // namespace

namespace {

// Through handles: one handle per distinct owner (every label counts), the
// same counters as a look-up by labels; a handle of an owner since dropped
// names nothing, not the owner that took its place after.
TEST(UsageBook, HandlesNameOneOwnerEach) {
    const OwnerKey base{0, "GPU-a",
                        owner({{"user", "ana"},
                               {"session", "3"},
                               {"pod_uid", "pod"},
                               {"container_id", "ctr"},
                               {"slurm_job", "job"}})};
    struct Case {
        const char* name;
        OwnerKey other;
        bool same;
    };
    const auto with = [&base](auto change) {
        OwnerKey k = base;
        change(k);
        return k;
    };
    const Case cases[] = {
        {"Equal", base, true},
        {"Gpu", with([](OwnerKey& k) { k.gpu = 1; }), false},
        {"Uuid", with([](OwnerKey& k) { k.uuid = "GPU-b"; }), false},
        {"User", with([](OwnerKey& k) { k.values[0] = "bo"; }), false},
        {"Session", with([](OwnerKey& k) { k.values[1] = "4"; }), false},
        {"NoSession", with([](OwnerKey& k) { k.values[1].clear(); }), false},
        {"PodUid", with([](OwnerKey& k) { k.values[2] = "pod2"; }), false},
        {"ContainerId", with([](OwnerKey& k) { k.values[3] = "ctr2"; }), false},
        {"SlurmJob", with([](OwnerKey& k) { k.values[4] = "job2"; }), false},
        {"Labels", with([](OwnerKey& k) { k.labels = 1; }), false},
    };
    const Clock::time_point t0{};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UsageBook book;
        OwnerHandle a;
        OwnerHandle b;
        UsageCounters& first = book.live(base, a, t0, 0);
        UsageCounters& second = book.live(c.other, b, t0, 0);
        EXPECT_EQ(a == b, c.same);
        EXPECT_EQ(&first == &second, c.same);
        EXPECT_EQ(&book.live(c.other, t0, 0), &second); // by labels: the same counters
        EXPECT_EQ(&book.live(base, a, t0, 0), &first);  // the handle again
        EXPECT_EQ(book.size(), c.same ? 1U : 2U);
    }

    UsageBook book;
    const OwnerKey ana{0, "GPU-a", owner({{"user", "ana"}, {"session", "3"}})};
    const OwnerKey bo{0, "GPU-a", owner({{"user", "bo"}, {"session", "4"}})};
    OwnerHandle anaHandle;
    book.live(ana, anaHandle, t0, 0).processes = 5;
    book.dropIdle(t0 + milliseconds(2000), milliseconds(1000));
    ASSERT_EQ(book.size(), 0U);
    OwnerHandle boHandle;
    book.live(bo, boHandle, t0 + milliseconds(2000), 0).processes = 1; // takes ana's place
    UsageCounters& back = book.live(ana, anaHandle, t0 + milliseconds(2000), 0);
    EXPECT_EQ(back.processes, 0U) << "ana comes back at zero";
    EXPECT_NE(anaHandle, boHandle);
    ASSERT_EQ(book.rows().size(), 2U);
    EXPECT_EQ(book.rows()[0].owner, ana); // in owner order
    EXPECT_EQ(book.rows()[1].counters.processes, 1U);
}

// A new owner is published at 0 for the hold after it was first seen,
// however many texts are taken meanwhile; its time is kept and published
// whole after. Its first-seen wall time stays its creation time.
TEST(UsageBook, NewOwnersArePublishedAtZeroForTheHold) {
    const Clock::time_point t0{};
    OwnerKey early;
    early.values = owner({{"user", "early"}});
    OwnerKey job;
    job.values = owner({{"user", "job"}});
    UsageBook book;
    UsageBook::credit(book.live(early, t0, 1'000'000), process(50, 0, 0, 0, 0), 1'000'000);
    const Clock::time_point seen = t0 + milliseconds(30'000);
    UsageBook::credit(book.live(job, seen, 31'000'000), process(100, 0, 0, 0, 0), 1'000'000);
    // Later polls credit more; neither they nor their wall times move its creation.
    UsageBook::credit(book.live(job, seen + milliseconds(1000), 99'000'000),
                      process(100, 0, 0, 0, 0), 1'000'000);
    const auto rowOf = [&book](Clock::time_point now, milliseconds hold, const OwnerKey& k) {
        for (const UsageRow& r : book.publishedRows(now, hold)) {
            if (r.owner == k) {
                return r;
            }
        }
        ADD_FAILURE() << "no row of " << k.value("user");
        return UsageRow{};
    };
    struct Case {
        const char* name;
        milliseconds sinceSeen; // of the job
        milliseconds hold;
        std::uint64_t earlySm;
        std::uint64_t jobSm;
    };
    const Case cases[] = {
        {"JustSeen", milliseconds(0), milliseconds(60'000), 0, 0},
        {"LastMomentOfTheHold", milliseconds(59'999), milliseconds(60'000), 50'000'000, 0},
        {"HoldOver", milliseconds(60'000), milliseconds(60'000), 50'000'000, 200'000'000},
        {"NoHold", milliseconds(0), milliseconds(0), 50'000'000, 200'000'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Asked many times, as by a reader every second: nothing changes.
        for (int read = 0; read < 3; ++read) {
            const UsageRow e = rowOf(seen + c.sinceSeen, c.hold, early);
            const UsageRow j = rowOf(seen + c.sinceSeen, c.hold, job);
            EXPECT_EQ(e.counters.smPercentMicroseconds, c.earlySm);
            EXPECT_EQ(j.counters.smPercentMicroseconds, c.jobSm);
            EXPECT_EQ(e.createdMicros, 1'000'000U);
            EXPECT_EQ(j.createdMicros, 31'000'000U);
        }
    }
    EXPECT_EQ(book.rows().size(), book.publishedRows(seen, milliseconds(60'000)).size());
    // Dropped and seen again: new, so held again.
    book.dropIdle(seen + milliseconds(100'000), milliseconds(1000));
    (void)book.live(job, seen + milliseconds(200'000), 231'000'000);
    EXPECT_EQ(rowOf(seen + milliseconds(200'000), milliseconds(60'000), job).createdMicros,
              231'000'000U);
}

} // namespace
