// The Windows snapshot's walk on hand-built record chains, and the
// probe-allocate-query sequence on a scripted query.
#include "proc_stat.h"
#include "snapshot_walk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Offsets of the 64-bit SYSTEM_PROCESS_INFORMATION fields the walk reads.
constexpr std::size_t kNext = 0;
constexpr std::size_t kCreateTime = 32;
constexpr std::size_t kNameLength = 56;
constexpr std::size_t kNameBuffer = 64;
// The walk test writes a full 64-bit pid here, so that one above 32 bits can be laid out too.
constexpr std::size_t kPid = 80;
constexpr std::size_t kSession = 100;
constexpr std::size_t kRecord = 184; // the OS's record size; names follow it

// The creation time every record gets: a FILETIME of 2024, distinct per
// record's pid (all 64 bits of it).
std::uint64_t createdAt(std::uint64_t pid) {
    // FILETIME counts 100 ns steps, so each pid adds one second: pid 8 is created 80,000,000 steps
    // after the base. Since the whole 64-bit pid goes in, 12 and 0x100000000 + 12 get different
    // times, and a test can tell which of the two records an entry came from.
    return 0x01DA5E0000000000ULL + pid * 10'000'000ULL;
}

struct Proc {
    std::uint64_t pid;
    std::uint32_t session;
    std::u16string name;
    // Leaves the record's name pointer at zero and copies no name, though the length field is
    // still written.
    bool nullName = false;
};

// Lays out records the way the OS does: each record, its name right after
// it, the next record 8-aligned after that. The name pointers are real
// addresses inside the buffer, so the buffer must not move afterwards.
class Snapshot {
  public:
    explicit Snapshot(const std::vector<Proc>& procs) {
        std::size_t size = 0;
        for (const auto& p : procs) {
            // The rounding must match the one in the filling loop below, or the records would not
            // fit the buffer exactly. "a.exe" takes 184 + 10 = 194 bytes, rounded up to 200.
            size += (kRecord + p.name.size() * 2 + 7) & ~std::size_t{7};
        }
        // Sized once, before an address inside it is stored. The zero fill also gives a null name
        // pointer to records that set none.
        bytes.assign(size, std::byte{0});
        std::size_t at = 0;
        for (std::size_t i = 0; i < procs.size(); ++i) {
            const Proc& p = procs[i];
            const std::size_t length = (kRecord + p.name.size() * 2 + 7) & ~std::size_t{7};
            // The offset counts from this record's own start, and 0 marks the last record of the
            // chain.
            put<std::uint32_t>(at + kNext, i + 1 < procs.size() ? length : 0);
            put<std::uint64_t>(at + kPid, p.pid);
            put<std::uint64_t>(at + kCreateTime, createdAt(p.pid));
            put<std::uint32_t>(at + kSession, p.session);
            // The length is in bytes, not characters: 16 for "smss.exe".
            put<std::uint16_t>(at + kNameLength, p.name.size() * 2);
            if (!p.nullName) {
                put<std::uint64_t>(at + kNameBuffer,
                                   reinterpret_cast<std::uintptr_t>(bytes.data() + at + kRecord));
                std::memcpy(bytes.data() + at + kRecord, p.name.data(), p.name.size() * 2);
            }
            starts.push_back(at);
            at += length;
        }
    }

    // Narrows the value to the field's width and copies it bytewise, so the offset needs no
    // alignment. Nothing checks the range: the field must lie within bytes.
    template <typename T> void put(std::size_t at, std::uint64_t value) {
        const T v = static_cast<T>(value);
        std::memcpy(bytes.data() + at, &v, sizeof v);
    }

    // A filled length below the buffer's size plays a query that wrote less than the buffer holds.
    bool walk(ProcessTable& table, std::size_t filled) const {
        return walkProcessSnapshot(bytes.data(), filled, table);
    }
    bool walk(ProcessTable& table) const { return walk(table, bytes.size()); }

    // A copied Snapshot gets its own bytes, but the name pointers in them still address the buffer
    // of the one it was copied from. The scripted query counts on this when it moves them.
    std::vector<std::byte> bytes;
    std::vector<std::size_t> starts;
};

TEST(SnapshotWalk, KeepsProcessesAboveFourAndTheLaterOfTwoRecords) {
    // Pids 0 and 4 must be dropped. 0x100000000 + 12 has 12 as its low 32 bits, so it shares a key
    // with the next record, and session 3 with "later" must win. A null name still gives an entry,
    // with empty text.
    const Snapshot s({{0, 0, u""},
                      {4, 0, u"System"},
                      {8, 1, u"smss.exe"},
                      {0x100000000ULL + 12, 2, u"first"},
                      {12, 3, u"later"},
                      {16, 5, u"", true},
                      {20, 0, u"na\u00efve \U0001F600.exe"}});
    ProcessTable table{{99, {7, L"stale"}}};
    // Here the caller empties the table before the walk; the refresh tests below leave their stale
    // entry in, to see it dropped.
    table.clear();
    ASSERT_TRUE(s.walk(table));
    const ProcessTable expected{{8, {1, L"smss.exe"}},
                                {12, {3, L"later"}},
                                {16, {5, L""}},
                                {20, {0, L"na\u00efve \U0001F600.exe"}}};
    ASSERT_EQ(table.size(), expected.size());
    for (const auto& [pid, entry] : expected) {
        // Asserted before the lookups below, because operator[] would insert a missing pid and
        // compare a default entry.
        ASSERT_EQ(table.count(pid), 1U) << pid;
        EXPECT_EQ(table[pid].sessionId, entry.sessionId) << pid;
        EXPECT_TRUE(table[pid].imageName == entry.imageName) << pid;
        EXPECT_EQ(table[pid].createTime, createdAt(static_cast<std::uint64_t>(pid))) << pid;
    }
}

TEST(SnapshotWalk, RefusesAnythingReachingPastTheFilledBytes) {
    struct Case {
        const char* what;
        void (*spoil)(Snapshot&);
        std::size_t cut; // bytes taken off the filled length
    };
    // Both records are 200 bytes long, 400 in all. The damage goes into the second, so the walk
    // has to refuse after a good first record. Taking 8 bytes off leaves 392: the second record's
    // fixed 184 bytes still end at 384, but its name ends at 394.
    const Case cases[] = {
        {"next offset past the end",
         [](Snapshot& s) { s.put<std::uint32_t>(s.starts[1] + kNext, 4096); }, 0},
        {"record cut short", [](Snapshot&) {}, 8},
        {"name past the end",
         [](Snapshot& s) { s.put<std::uint16_t>(s.starts[1] + kNameLength, 2000); }, 0},
        {"name before the buffer",
         [](Snapshot& s) {
             // The 10-byte name then ends before the buffer as well, so comparing only its end
             // with the filled length would let it pass. The all-ones pointer of the next case
             // does the same by wrapping: adding 10 gives 9.
             s.put<std::uint64_t>(s.starts[1] + kNameBuffer,
                                  reinterpret_cast<std::uintptr_t>(s.bytes.data()) - 64);
         },
         0},
        {"name pointer wrapping around",
         [](Snapshot& s) { s.put<std::uint64_t>(s.starts[1] + kNameBuffer, ~std::uint64_t{0}); },
         0},
    };
    for (const Case& c : cases) {
        // Built anew for each case, so that one case's damage does not reach the next.
        Snapshot s({{8, 1, u"a.exe"}, {12, 1, u"b.exe"}});
        c.spoil(s);
        ProcessTable table;
        EXPECT_FALSE(s.walk(table, s.bytes.size() - c.cut)) << c.what;
    }
    ProcessTable table;
    const Snapshot empty({});
    EXPECT_FALSE(empty.walk(table)) << "no record at all";
}

// A scripted NtQuerySystemInformation serving a prepared snapshot, which may
// grow between calls as processes and threads start.
struct Script {
    NtStatus probe = kStatusInfoLengthMismatch;
    NtStatus failWith = 0;      // what every later query answers, when set
    std::uint32_t reported = 0; // length the probe reports; 0 means the snapshot's
    // Bytes the snapshot needs more before each later query; past the end of
    // the list, the last growth repeats when growsAlways, else none.
    std::vector<std::uint32_t> growth;
    bool growsAlways = false;
    const Snapshot* snapshot = nullptr;
    // Also serves as the call counter: the first entry is the probe. A Script therefore lasts for
    // one refresh; used again, it would take the second probe for a later query.
    std::vector<std::uint32_t> lengths; // buffer lengths the query was given
    // Length the next answer demands: the snapshot's size at the probe, then raised by growth.
    std::uint32_t needed = 0;
};
// The query's parameters carry no context, so its state is reached through here. It points at a
// test's local Script and must be set again before each refresh.
Script* script = nullptr;

NtStatus scriptedQuery(std::uint32_t infoClass, void* buffer, std::uint32_t length,
                       std::uint32_t* returnLength) {
    EXPECT_EQ(infoClass, kSystemProcessInformation);
    script->lengths.push_back(length);
    const auto size = static_cast<std::uint32_t>(script->snapshot->bytes.size());
    if (script->lengths.size() == 1) {
        script->needed = size;
        *returnLength = script->reported != 0 ? script->reported : size;
        return script->probe;
    }
    // Comes before the growth step and leaves the returned length unwritten.
    if (script->failWith != 0) {
        return script->failWith;
    }
    // Index among the queries after the probe: the second call is 0 and takes the first growth.
    const std::size_t later = script->lengths.size() - 2;
    if (later < script->growth.size()) {
        script->needed += script->growth[later];
    } else if (script->growsAlways && !script->growth.empty()) {
        // With 4096 each time, a retry at the last reported length plus 336 is still 3760 bytes
        // short, so it never succeeds.
        script->needed += script->growth.back();
    }
    if (length < script->needed) {
        *returnLength = script->needed;
        return kStatusInfoLengthMismatch;
    }
    // Serve the snapshot's bytes with name pointers moved into the caller's buffer.
    Snapshot moved = *script->snapshot;
    auto* out = static_cast<std::byte*>(buffer);
    // The copy's pointers still address the script's snapshot, so subtracting its start gives an
    // offset that holds in the caller's buffer too. A null name stays null.
    const auto from = reinterpret_cast<std::uintptr_t>(script->snapshot->bytes.data());
    for (std::size_t start : moved.starts) {
        std::uint64_t name = 0;
        std::memcpy(&name, moved.bytes.data() + start + kNameBuffer, sizeof name);
        if (name != 0) {
            moved.put<std::uint64_t>(start + kNameBuffer,
                                     name - from + reinterpret_cast<std::uintptr_t>(out));
        }
    }
    // Growth raises only the length demanded, not the data: the same records are served, and they
    // fit because needed never drops below size.
    std::memcpy(out, moved.bytes.data(), size);
    *returnLength = size;
    return 0;
}

TEST(SnapshotRefresh, FillsFromOneProbeAndOneQuery) {
    const Snapshot snapshot({{8, 1, u"smss.exe"}, {400, 2, u"Korvane.exe"}});
    Script s;
    s.snapshot = &snapshot;
    script = &s;
    ProcessTable table{{77, {1, L"stale"}}};
    refreshFromSnapshotQuery(scriptedQuery, table);
    ASSERT_EQ(table.size(), 2U);
    EXPECT_TRUE(table[400].imageName == L"Korvane.exe");
    EXPECT_EQ(table[400].sessionId, 2U);
    // The probe passes length 1. The records take 200 and 208 bytes, so the one real query asks
    // for 408 + 336 = 744.
    const std::vector<std::uint32_t> lengths{1, static_cast<std::uint32_t>(snapshot.bytes.size()) +
                                                    336};
    EXPECT_EQ(s.lengths, lengths);
}

TEST(SnapshotRefresh, AGrowingSnapshotIsQueriedAgainWithTheLengthItReported) {
    const Snapshot snapshot({{8, 1, u"smss.exe"}, {400, 2, u"Korvane.exe"}});
    const auto size = static_cast<std::uint32_t>(snapshot.bytes.size());
    struct Case {
        std::uint32_t growth; // between the probe and the next query
        std::vector<std::uint32_t> lengths;
    };
    // With 408 bytes at the probe, the first try offers 744. Growth of 336 needs exactly 744 and
    // is served; 337 needs 745, is refused, and the next try offers 745 + 336 = 1081.
    const Case cases[] = {
        {0, {1, size + 336}},
        {336, {1, size + 336}}, // the margin holds it
        {337, {1, size + 336, size + 337 + 336}},
        {65536, {1, size + 336, size + 65536 + 336}},
    };
    for (const Case& c : cases) {
        Script s;
        s.snapshot = &snapshot;
        s.growth = {c.growth};
        script = &s;
        ProcessTable table{{77, {1, L"stale"}}};
        refreshFromSnapshotQuery(scriptedQuery, table);
        EXPECT_EQ(table.size(), 2U) << c.growth;
        EXPECT_EQ(table[8].sessionId, 1U) << c.growth;
        EXPECT_EQ(s.lengths, c.lengths) << c.growth;
    }
}

TEST(SnapshotRefresh, EveryFailureLeavesTheTableEmpty) {
    const Snapshot snapshot({{8, 1, u"smss.exe"}});
    struct Case {
        const char* what;
        NtStatus probe;
        NtStatus failWith;
        // The last case reports 4294967195; adding 336 gives 4294967531, which cut to 32 bits
        // would be a plausible 235. The sum has to be checked before it is narrowed.
        std::uint32_t reported;
        bool growsAlways;
        std::size_t calls;
    };
    constexpr auto kAccessDenied = static_cast<NtStatus>(0xC0000022);
    const Case cases[] = {
        {"probe succeeds", 0, 0, 0, false, 1},
        {"probe fails otherwise", kAccessDenied, 0, 0, false, 1},
        {"later query fails otherwise", kStatusInfoLengthMismatch, kAccessDenied, 0, false, 2},
        // One probe and eight tries, then it gives up.
        {"snapshot outgrows every try", kStatusInfoLengthMismatch, 0, 0, true, 9},
        // A length past 32 bits is no snapshot: nothing is allocated or asked.
        {"length plus margin past 32 bits", kStatusInfoLengthMismatch, 0, 0xFFFFFFFFU - 100, false,
         1},
    };
    for (const Case& c : cases) {
        Script s;
        s.snapshot = &snapshot;
        s.probe = c.probe;
        s.failWith = c.failWith;
        s.reported = c.reported;
        // Only matters in the case that outgrows every try; the others stop before growth is
        // looked at.
        s.growth = {4096};
        s.growsAlways = c.growsAlways;
        script = &s;
        ProcessTable table{{77, {1, L"stale"}}};
        refreshFromSnapshotQuery(scriptedQuery, table);
        EXPECT_TRUE(table.empty()) << c.what;
        EXPECT_EQ(s.lengths.size(), c.calls) << c.what;
    }
}

TEST(ProcStat, TakesSessionAndTheNameBetweenFirstAndLastParenthesis) {
    struct Case {
        std::string text;
        bool ok;
        std::uint32_t session;
        std::string name;
    };
    // The session is the fourth field after the last ')'. The fields before it must parse as well:
    // "two" is refused although the session 3 behind it is good. A session of -1 is accepted and
    // becomes 0xFFFFFFFF.
    const Case cases[] = {
        {"1234 (bash) S 1 1234 1234 34816 5678 4194560 ...", true, 1234, "bash"},
        {"77 (a b) (c)) R 1 2 4294967295 0", true, 4294967295U, "a b) (c)"},
        {"5 () S 0 0 0 0\n", true, 0, ""},
        {"9 (x) S 1 2 -1 0", true, 0xFFFFFFFFU, "x"},
        {"9 (x) S 1 2", false, 0, ""},
        {"9 (x S 1 2 3 4", false, 0, ""},
        {"9 x) S 1 2 3 4", false, 0, ""},
        {"9 (x)S 1 2 3 4", false, 0, ""},
        {"9 (x) S 1 two 3 4", false, 0, ""},
        {"", false, 0, ""},
    };
    for (const Case& c : cases) {
        const auto parsed = parseProcStat(c.text);
        // Stops here on a mismatch, so an empty result is never dereferenced below.
        ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(parsed->sessionId, c.session) << c.text;
            EXPECT_EQ(parsed->name, c.name) << c.text;
        }
    }
}

TEST(ProcStat, StartTimeIsField22AfterTheName) {
    // A real line of a process whose name holds ") (" and blanks.
    const std::string fields = " S 1 5 5 0 -1 4194560 99 0 0 0 1 2 0 0 20 0 1 0 8812345 2048 100 "
                               "18446744073709551615\n";
    // The pid is field 1 and the name field 2, so the start time is the 20th field after the last
    // ')'. The -1 in field 8 does no harm, but a negative start time is refused, unlike a negative
    // session.
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
        {"4242 (py) (x y)" + fields, 8812345},
        {"1 (init)" + fields.substr(0, fields.find(" 2048")), 8812345}, // field 22 last
        {"1 (init)" + fields.substr(0, fields.find(" 8812345")), std::nullopt},
        {"1 (init) S 1 5 5 0 -1 4194560 99 0 0 0 1 2 0 0 20 0 1 0 x 2048", std::nullopt},
        {"1 (init) S 1 5 5 0 -1 4194560 99 0 0 0 1 2 0 0 20 0 1 0 -5 2048", std::nullopt},
        {"1 init S 1 5 5 0 -1 4194560 99 0 0 0 1 2 0 0 20 0 1 0 7 2048", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, start] : cases) {
        EXPECT_EQ(parseProcStatStartTime(text), start) << text;
    }
}

} // namespace
