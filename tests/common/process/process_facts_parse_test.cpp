// The interpreting half of the process facts, on hand-made /proc texts and
// snapshots: the Uid line, the naming of users, and the merges that ask the
// OS about each process and each user once (and /proc/PID/cgroup once).
#include "process_facts_parse.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <set>
#include <vector>

namespace {

// Hand-made inputs go through the small parsers (parseStatusRealUid, linuxUserName, sidText,
// windowsUserName) and then through the two merges built on the same rules, factsFromProc and
// factsFromSnapshot. The merges take their OS access as callbacks, so the tests pass in fakes that
// count each question, and both the facts and the number of questions are checked. FakeProc plays
// /proc, statOf, statusOf and sid build the raw inputs, and Gathered receives the results through
// its sink. A Gathered serves one lookup, because it checks the pid order over everything it has
// received.
struct UidCase {
    const char* label;
    std::string_view status;
    std::optional<std::uint32_t> uid;
};

// The first row has four different IDs, so reading the effective one (1001) instead of the real
// one (1000) shows. 4294967295 is the last value that fits 32 bits; 4294967296 must give nothing,
// since wrapped around it would be 0, the ID of root.
const UidCase kUidCases[] = {
    {"real, not effective",
     "Name:\tbash\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t7\nPid:\t7\n"
     "Uid:\t1000\t1001\t1002\t1003\nGid:\t50\t50\t50\t50\n",
     1000},
    {"first line, no line end", "Uid:\t0\t0\t0\t0", 0},
    {"only the number", "Uid:\t42", 42},
    {"blanks instead of tabs", "Uid:   77 77 77 77\n", 77},
    {"largest ID", "Uid:\t4294967295\t4294967295\t4294967295\t4294967295\n", 4294967295U},
    {"past 32 bits", "Uid:\t4294967296\t0\t0\t0\n", std::nullopt},
    {"negative", "Uid:\t-1\t0\t0\t0\n", std::nullopt},
    {"plus sign", "Uid:\t+5\t0\t0\t0\n", std::nullopt},
    {"digits then letters", "Uid:\t12x\t0\t0\t0\n", std::nullopt},
    {"no number", "Uid:\t\n", std::nullopt},
    {"key at the very end", "Name:\tx\nUid:", std::nullopt},
    {"no Uid line", "Name:\tx\nGid:\t5\t5\t5\t5\n", std::nullopt},
    {"cut off before the Uid line", "Name:\tx\nUmask:\t00", std::nullopt},
    {"empty", "", std::nullopt},
    {"key inside a line is not the key", "Name:\tUid:\t7\nUid:\t1000\t0\t0\t0\n", 1000},
    {"key needs a line start", "XUid:\t5\nUid:\t6\t6\t6\t6\n", 6},
    {"key is case-sensitive", "uid:\t5\n", std::nullopt},
};

TEST(StatusRealUid, ParsesTheFirstFieldOfTheUidLine) {
    for (const UidCase& c : kUidCases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(parseStatusRealUid(c.status), c.uid);
    }
}

TEST(LinuxUserName, IsTheAccountNameAsUtf8ElseTheNumber) {
    struct Case {
        std::uint32_t uid;
        std::optional<std::string_view> account;
        std::string user;
    };
    // The rows with a NUL give the view its length (5 and 2), as a view made from the bare literal
    // would end before the NUL and never test it. A sequence cut short gives one U+FFFD, while the
    // overlong C0 AF gives two, one for each byte.
    const Case cases[] = {
        {1000, "alice", "alice"},
        {0, "root", "root"},
        {1000, std::nullopt, "1000"},
        {0, std::nullopt, "0"},
        {4294967295U, std::nullopt, "4294967295"},
        {1234, "", "1234"},                                    // an empty name is none
        {7, "j\xC3\xBCrgen", "j\xC3\xBCrgen"},                 // UTF-8 kept
        {7, "smile\xF0\x9F\x98\x80", "smile\xF0\x9F\x98\x80"}, // past U+FFFF kept
        {7, "b\xFFob", "b\xEF\xBF\xBDob"},                     // invalid byte
        {7, "cut\xC3", "cut\xEF\xBF\xBD"},                     // sequence cut short
        {7, "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong '/'
        {7, std::string_view("nul\0x", 5), "nul"},             // ends at a NUL, as a C string does
        {7, std::string_view("\0x", 2), "7"},                  // nothing before the NUL: no name
        {7, "tab\there\x1B", "tab\there\x1B"}, // control bytes kept, for the escaping
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        EXPECT_EQ(linuxUserName(c.uid, c.account), c.user);
    }
}

// A /proc of hand-made files. Like the real reader, every text is handed out
// from one buffer that the next read overwrites.
class FakeProc {
  public:
    // An unset text is a file that is not there, as when the process has exited. A read that fails
    // for want of a resource is set through failing instead, and the merge must treat the two
    // differently.
    struct Files {
        std::optional<std::string> stat;
        std::optional<std::string> status;
        std::optional<std::string> cgroup;
    };

    explicit FakeProc(std::map<std::uint32_t, Files> files) : files_(std::move(files)) {}

    // The returned reader keeps a pointer to this object, so the FakeProc must outlive it and must
    // not move.
    ProcFileReader reader() {
        return [this](std::uint32_t pid, ProcFile file) -> ProcRead {
            // Counted before the outcome is known, so reads of missing files and failed reads
            // count too.
            ++reads[{pid, file}];
            // Checked before the files are looked up, so a read can fail even though its text
            // exists. The true marks a failure to be asked again; the plain ProcRead{} returned
            // below means there is nothing to read.
            if (failing.contains({pid, file})) {
                return ProcRead{std::nullopt, true};
            }
            const auto found = files_.find(pid);
            if (found == files_.end()) {
                return ProcRead{};
            }
            const auto& text = file == ProcFile::stat     ? found->second.stat
                               : file == ProcFile::status ? found->second.status
                                                          : found->second.cgroup;
            if (!text) {
                return ProcRead{};
            }
            // Wiping the whole buffer makes a stale view visible: a name still pointing into the
            // stat text after status is read would show the new text or '#' characters. A text may
            // be at most 4096 bytes, the size of the buffer.
            buffer_.fill('#');
            std::memcpy(buffer_.data(), text->data(), text->size());
            return ProcRead{std::string_view(buffer_.data(), text->size())};
        };
    }

    // Looking up a key with [] adds it with a count of 0. That lets a test read the count of a
    // file never asked for, but a check that reads is empty must come before such a lookup.
    std::map<std::pair<std::uint32_t, ProcFile>, int> reads;
    std::set<std::pair<std::uint32_t, ProcFile>> failing; // reads that fail as EMFILE would

  private:
    std::map<std::uint32_t, Files> files_;
    std::array<char, 4096> buffer_{};
};

// What a lookup handed over, by pid; every pid handed over once and in
// ascending order, or the test fails.
struct Gathered {
    std::map<std::uint32_t, ProcessFacts> facts;
    ProcessFactsSink sink() {
        return [this](std::uint32_t pid, const ProcessFacts& f) {
            // The last key of the map is the largest pid so far. The strict comparison also
            // catches a pid handed over twice, which emplace would drop without a sign.
            EXPECT_TRUE(facts.empty() || facts.rbegin()->first < pid) << pid << " out of order";
            facts.emplace(pid, f);
        };
    }
};

const std::string kPodUid = "3f6a1c2e-8b4d-4e9f-a0b1-c2d3e4f5a6b7";
const std::string kContainer = std::string(64, 'c');
const std::string kPodCgroup = "0::/kubepods.slice/kubepods-pod3f6a1c2e_8b4d_4e9f_a0b1_c2d3e4f5a6b7"
                               ".slice/cri-containerd-" +
                               kContainer + ".scope\n";
const std::string kSlurmCgroup = "0::/system.slice/slurmstepd.scope/job_4242/step_0/user/task_0\n";

// The session is the sixth field, right after the process group, which is set to the pid. For pid
// 101 in session 100 the text goes on "S 1 101 100", so taking the wrong field gives 101. The name
// goes in unescaped, so a name such as "t) (x" puts its own parentheses into the line.
std::string statOf(std::uint32_t pid, std::string_view name, std::uint32_t session) {
    return std::to_string(pid) + " (" + std::string(name) + ") S 1 " + std::to_string(pid) + " " +
           std::to_string(session) + " 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 5 0 0\n";
}

// The effective ID is one above the real one, so a parser that takes the wrong column asks for
// user 1001 instead of 1000 and the expected name does not come out.
std::string statusOf(std::string_view name, std::uint32_t uid) {
    return "Name:\t" + std::string(name) + "\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t" +
           std::to_string(uid) + "\t" + std::to_string(uid + 1) + "\t0\t0\nGid:\t0\t0\t0\t0\n";
}

// pid: session, user, image name.
using ExpectedFacts = std::map<std::uint32_t, std::tuple<std::uint32_t, std::string, std::string>>;

// The facts found are exactly the expected ones.
void expectFacts(const std::map<std::uint32_t, ProcessFacts>& facts,
                 const ExpectedFacts& expected) {
    // With equal sizes and every expected pid found, there can be no extra one. Start times and
    // the pod, container and job are not compared here; the tests that need them check them on
    // their own.
    ASSERT_EQ(facts.size(), expected.size());
    for (const auto& [pid, want] : expected) {
        SCOPED_TRACE(pid);
        const auto found = facts.find(pid);
        ASSERT_NE(found, facts.end());
        EXPECT_EQ(found->second.sessionId, std::get<0>(want));
        EXPECT_EQ(found->second.user, std::get<1>(want));
        EXPECT_EQ(found->second.imageName, std::get<2>(want));
    }
}

TEST(FactsFromProc, AsksEachProcessAndEachUserOnce) {
    // Pid 102 has the raw byte FF in its stat but the escaped \377 in its status. The expected
    // name holds U+FFFD, so the image name must come from stat.
    FakeProc proc({
        {100, {statOf(100, "bash", 100), statusOf("bash", 1000), kPodCgroup}},
        {101, {statOf(101, "python3", 100), statusOf("python3", 1000), kSlurmCgroup}},
        {102, {statOf(102, "py\xFFt) (x", 7), statusOf("py\\377t) (x", 0), "0::/\n"}},
        {103, {std::nullopt, statusOf("gone", 1000), kPodCgroup}},        // exited: no stat
        {104, {"104 garbage", statusOf("odd", 1000), kPodCgroup}},        // stat of no known shape
        {105, {statOf(105, "racer", 9), std::nullopt, kPodCgroup}},       // status gone after stat
        {106, {statOf(106, "nouid", 9), "Name:\tnouid\n", std::nullopt}}, // no Uid line, no cgroup
        {107, {statOf(107, "nobody", 9), statusOf("nobody", 65534), "garbage"}},
    });
    std::map<std::uint32_t, int> userAsked;
    const UserOf userOf = [&userAsked](std::uint32_t uid) {
        ++userAsked[uid];
        return uid == 1000 ? std::string("alice") : uid == 0 ? "root" : std::to_string(uid);
    };
    // Thirteen entries, out of order, for nine distinct pids: 101 comes three times, 100 and 107
    // twice. 999 has no files at all.
    const std::vector<std::uint32_t> pids = {101, 100, 103, 100, 105, 101, 104,
                                             102, 106, 107, 999, 107, 101};

    Gathered gathered;
    // A status gone after its stat: the process ended in between, or what
    // would it be, asked again rather than handed over without a user.
    EXPECT_EQ(factsFromProc(pids, proc.reader(), userOf, gathered.sink()),
              std::vector<std::uint32_t>{105});
    const auto& facts = gathered.facts;

    // 103, 104 and 999 are left out and not returned either, as they have no usable stat. 106 is
    // handed over with an empty user: its status could be read and merely has no Uid line, unlike
    // 105, whose status is gone.
    const ExpectedFacts expected = {
        {100, {100, "alice", "bash"}},
        {101, {100, "alice", "python3"}},
        {102, {7, "root", "py\xEF\xBF\xBDt) (x"}},
        {106, {9, "", "nouid"}},
        {107, {9, "65534", "nobody"}},
    };
    expectFacts(facts, expected);
    // pid: pod, container, job; all others empty.
    const std::map<std::uint32_t, std::array<std::string, 3>> placed = {
        {100, {kPodUid, "containerd://" + kContainer, ""}},
        {101, {"", "", "4242"}},
    };
    // Runs over the facts found and not over placed, so 102, 106 and 107 are also checked to have
    // empty labels: a root cgroup, a missing file and a text of no known shape.
    for (const auto& [pid, f] : facts) {
        SCOPED_TRACE(pid);
        const auto want = placed.find(pid);
        const std::array<std::string, 3> none;
        const auto& labels = want == placed.end() ? none : want->second;
        EXPECT_EQ(f.podUid, labels[0]);
        EXPECT_EQ(f.containerId, labels[1]);
        EXPECT_EQ(f.slurmJob, labels[2]);
    }

    // stat once for every distinct pid; status once, and only where stat
    // parsed; cgroup once where status was read too.
    for (const std::uint32_t pid : {100, 101, 102, 103, 104, 105, 106, 107, 999}) {
        SCOPED_TRACE(pid);
        // The extra parentheses keep the macro from splitting its argument at the comma inside the
        // braces.
        EXPECT_EQ((proc.reads[{pid, ProcFile::stat}]), 1);
        const bool statParsed = pid != 103 && pid != 104 && pid != 999;
        EXPECT_EQ((proc.reads[{pid, ProcFile::status}]), statParsed ? 1 : 0);
        EXPECT_EQ((proc.reads[{pid, ProcFile::cgroup}]), statParsed && pid != 105 ? 1 : 0);
    }
    // 100 and 101 share user 1000, which is asked for once. 105 and 106 yield no user ID, so they
    // add no question.
    EXPECT_EQ(userAsked, (std::map<std::uint32_t, int>{{0, 1}, {1000, 1}, {65534, 1}}));
}

// A read that fails for want of a resource (any of the three files, or the
// user's name) hands nothing over for that process and returns it to be
// asked again; once the reads work, the same call finds each with its real
// user and placement. A failed name is not remembered for the next pid.
TEST(FactsFromProc, AFailedReadLeavesTheProcessToAskAgain) {
    // 200, 201 and 202 each lose a different file, 203 and 204 share a user whose name cannot be
    // read, and 205 has no failure and must get through among them. 206 is asked for but has no
    // files.
    FakeProc proc({
        {200, {statOf(200, "a", 1), statusOf("a", 1000), kPodCgroup}},
        {201, {statOf(201, "b", 1), statusOf("b", 1000), kPodCgroup}},
        {202, {statOf(202, "c", 1), statusOf("c", 1000), kPodCgroup}},
        {203, {statOf(203, "d", 1), statusOf("d", 2000), kPodCgroup}},
        {204, {statOf(204, "e", 1), statusOf("e", 2000), kPodCgroup}},
        {205, {statOf(205, "f", 1), statusOf("f", 1000), kPodCgroup}},
    });
    proc.failing = {{200, ProcFile::stat}, {201, ProcFile::status}, {202, ProcFile::cgroup}};
    bool namesWork = false;
    int asked2000 = 0;
    const UserOf userOf = [&](std::uint32_t uid) -> std::optional<std::string> {
        if (uid == 2000) {
            ++asked2000;
            if (!namesWork) {
                // No value means the name could not be read just now. A user without an account is
                // a different case: it is answered with its number as text, as userOf in the test
                // above does.
                return std::nullopt; // as getpwuid_r with EMFILE
            }
            return "bob";
        }
        return "alice";
    };
    const std::vector<std::uint32_t> pids = {200, 201, 202, 203, 204, 205, 206};

    Gathered shortage;
    EXPECT_EQ(factsFromProc(pids, proc.reader(), userOf, shortage.sink()),
              (std::vector<std::uint32_t>{200, 201, 202, 203, 204}));
    expectFacts(shortage.facts, {{205, {1, "alice", "f"}}}); // 206: not there, not asked again
    // One question for 203 and one for 204: had the failure been kept for the user ID, 204 would
    // not have asked.
    EXPECT_EQ(asked2000, 2);

    proc.failing.clear();
    namesWork = true;
    // A new Gathered is needed: the first one already holds 205, so receiving 200 next would count
    // as out of order.
    Gathered after;
    EXPECT_TRUE(factsFromProc(pids, proc.reader(), userOf, after.sink()).empty());
    expectFacts(after.facts, {{200, {1, "alice", "a"}},
                              {201, {1, "alice", "b"}},
                              {202, {1, "alice", "c"}},
                              {203, {1, "bob", "d"}},
                              {204, {1, "bob", "e"}},
                              {205, {1, "alice", "f"}}});
    for (const auto& [pid, f] : after.facts) {
        EXPECT_EQ(f.podUid, kPodUid) << pid;
    }
}

TEST(FactsFromProc, NoPidsReadNothing) {
    // The process exists and could be read, so a lookup that went through all of /proc instead of
    // the given pids would show in the counts.
    FakeProc proc({{100, {statOf(100, "bash", 100), statusOf("bash", 1000), std::nullopt}}});
    int userAsked = 0;
    Gathered gathered;
    factsFromProc(
        {}, proc.reader(),
        [&userAsked](std::uint32_t) {
            ++userAsked;
            return std::string();
        },
        gathered.sink());
    EXPECT_TRUE(gathered.facts.empty());
    EXPECT_TRUE(proc.reads.empty());
    EXPECT_EQ(userAsked, 0);
}

// A SID in its binary form: revision 1, the authority, the sub-authorities.
std::string sid(std::uint64_t authority, std::initializer_list<std::uint32_t> subs) {
    // The second byte is the number of sub-authorities. sid(5, {18}) gives the twelve bytes 01 01
    // 00 00 00 00 00 05 12 00 00 00. No limit is checked here, so a test can also build a SID with
    // too many.
    std::string bytes{'\x01', static_cast<char>(subs.size())};
    // The authority is six bytes with the highest first, so the shift runs down from 40.
    for (int shift = 40; shift >= 0; shift -= 8) {
        bytes += static_cast<char>(authority >> shift & 0xFF);
    }
    for (const std::uint32_t sub : subs) {
        // Sub-authorities are four bytes each with the lowest first, the other way round from the
        // authority: 1001 is written E9 03 00 00.
        for (int shift = 0; shift < 32; shift += 8) {
            bytes += static_cast<char>(sub >> shift & 0xFF);
        }
    }
    return bytes;
}

// A SID must be exactly 8 + 4 * n bytes long for its n sub-authorities, so 11 and 13 bytes are
// both refused where 12 are due. Up to 0xFFFFFFFF the authority is written in decimal, from
// 0x100000000 on as twelve hex digits. The added byte is the character '\0', because the string
// "\0" would add nothing.
TEST(SidText, WritesWhatConvertSidToStringSidWrites) {
    const std::string fifteen = sid(5, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
    struct Case {
        const char* label;
        std::string bytes;
        std::optional<std::string> text;
    } cases[] = {
        {"LocalSystem", sid(5, {18}), "S-1-5-18"},
        {"Everyone", sid(1, {0}), "S-1-1-0"},
        {"domain user", sid(5, {21, 1004336348, 1177238915, 682003330, 1001}),
         "S-1-5-21-1004336348-1177238915-682003330-1001"},
        {"no sub-authority", sid(0, {}), "S-1-0"},
        {"largest sub-authority", sid(5, {0xFFFFFFFFU}), "S-1-5-4294967295"},
        {"largest decimal authority", sid(0xFFFFFFFFULL, {7}), "S-1-4294967295-7"},
        {"authority past 32 bits", sid(0x100000000ULL, {7}), "S-1-0x000100000000-7"},
        {"largest authority", sid(0xFFFFFFFFFFFFULL, {}), "S-1-0xffffffffffff"},
        {"fifteen sub-authorities", fifteen, "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15"},
        {"sixteen sub-authorities", sid(5, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}),
         std::nullopt},
        {"revision 2", "\x02" + sid(5, {18}).substr(1), std::nullopt},
        {"a byte short", sid(5, {18}).substr(0, 11), std::nullopt},
        {"a byte over", sid(5, {18}) + '\0', std::nullopt},
        {"head cut short", sid(5, {}).substr(0, 7), std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sidText(c.bytes), c.text) << c.label;
    }
}

// The SID decides first: if it is malformed there is no user, even with an account at hand. With a
// valid SID, an account without a name falls back to the SID text even if it has a domain, and an
// empty domain leaves out the backslash.
TEST(WindowsUserName, DomainAndNameElseTheSid) {
    const std::string alice = sid(5, {21, 1, 2, 3, 1001});
    struct Case {
        const char* label;
        std::string sid;
        std::optional<AccountName> account;
        std::optional<std::string> user;
    } cases[] = {
        {"domain account", alice, AccountName{"CORP", "alice"}, "CORP\\alice"},
        {"service account", sid(5, {18}), AccountName{"NT AUTHORITY", "SYSTEM"},
         "NT AUTHORITY\\SYSTEM"},
        {"no domain", sid(1, {0}), AccountName{"", "Everyone"}, "Everyone"},
        {"not looked up", alice, std::nullopt, "S-1-5-21-1-2-3-1001"},
        {"no name", alice, AccountName{"CORP", ""}, "S-1-5-21-1-2-3-1001"},
        {"text that is not UTF-8", alice, AccountName{"C\xFFRP", "al\xC3"},
         "C\xEF\xBF\xBDRP\\al\xEF\xBF\xBD"},
        {"not a SID", "\x01", AccountName{"CORP", "alice"}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(windowsUserName(c.sid, c.account), c.user) << c.label;
    }
}

TEST(FactsFromSnapshot, TakesTheTokensAccountElseTheSessionsUser) {
    // Half of a surrogate pair stands for no character and has no UTF-8 form, so it must come out
    // as U+FFFD.
    const std::wstring loneSurrogate{L'a', static_cast<wchar_t>(0xD800), L'b'};
    const std::string alice = sid(5, {21, 7, 8, 9, 1001});
    const std::string removed = sid(5, {21, 7, 8, 9, 1107}); // its account is gone
    const std::string system = sid(5, {18});
    // Each entry is session, image name and creation time, the time being 1000 plus the pid so
    // that it can be checked in a loop. 40 is in the table but not asked for, so it must not turn
    // up.
    const ProcessTable table = {
        {8, {1, L"explorer.exe", 1008}},
        {12, {0, L"svchost.exe", 1012}}, // a service: session 0, its own account
        {16, {1, L"Korvane.exe", 1016}},
        {20, {0, L"caf\u00E9.exe", 1020}},
        {24, {2, L"protected.exe", 1024}}, // no token to be read from here on
        {28, {0, loneSurrogate, 1028}},
        {32, {3, L"logon.exe", 1032}}, // no one signed in to session 3
        {36, {2, L"odd.exe", 1036}},   // a token user that is no SID
        {40, {4, L"unasked.exe", 1040}},
    };
    // 24, 28 and 32 are missing here and so have no token user. 36 has one of only two bytes,
    // shorter than the head of a SID.
    const std::map<std::uint32_t, std::optional<std::string>> tokens = {
        {8, alice}, {12, system}, {16, alice}, {20, removed}, {36, std::string("\x01\x05")}};
    std::map<std::uint32_t, int> tokenAsked;
    std::map<std::string, int> accountAsked;
    std::map<std::uint32_t, int> sessionAsked;
    // The three questions form a chain: the token gives a SID, the account gives its name, and the
    // session's user is asked for only when the token gave no valid SID. A SID without an account
    // ends as its own text and does not fall through to the session.
    WindowsOwners owners;
    owners.tokenUser = [&](std::uint32_t pid) {
        ++tokenAsked[pid];
        const auto found = tokens.find(pid);
        return found == tokens.end() ? std::nullopt : found->second;
    };
    owners.account = [&](std::string_view sid) -> std::optional<AccountName> {
        ++accountAsked[std::string(sid)];
        if (sid == alice) {
            return AccountName{"HOST", "alice"};
        }
        if (sid == system) {
            return AccountName{"NT AUTHORITY", "SYSTEM"};
        }
        return std::nullopt;
    };
    owners.sessionUser = [&](std::uint32_t session) {
        ++sessionAsked[session];
        return session == 2 ? std::string("bob") : "";
    };
    // 16 and 20 come twice. 0, 4, 999 and 0xFFFFFFFF are not in the table and must be left out.
    const std::vector<std::uint32_t> pids = {16, 8,  12, 20, 999, 16, 20,
                                             24, 28, 32, 36, 0,   4,  0xFFFFFFFF};

    Gathered gathered;
    factsFromSnapshot(pids, table, owners, gathered.sink());
    const auto& facts = gathered.facts;

    // 28 runs in session 0 without a token and gets no user. Its name is split into two literals
    // because the b would otherwise be read as one more digit of the \xBD escape.
    const ExpectedFacts expected = {
        {8, {1, "HOST\\alice", "explorer.exe"}},
        {12, {0, "NT AUTHORITY\\SYSTEM", "svchost.exe"}},
        {16, {1, "HOST\\alice", "Korvane.exe"}},
        {20, {0, "S-1-5-21-7-8-9-1107", "caf\xC3\xA9.exe"}},
        {24, {2, "bob", "protected.exe"}},
        {28,
         {0, "",
          "a\xEF\xBF\xBD"
          "b"}},
        {32, {3, "", "logon.exe"}},
        {36, {2, "bob", "odd.exe"}},
    };
    expectFacts(facts, expected);
    for (const auto& [pid, f] : facts) {
        EXPECT_EQ(f.startTime, 1000U + pid) << pid;
    }
    // One question for each distinct pid found in the table, none for the pids that are not in it,
    // and none for 40.
    EXPECT_EQ(tokenAsked,
              (std::map<std::uint32_t, int>{
                  {8, 1}, {12, 1}, {16, 1}, {20, 1}, {24, 1}, {28, 1}, {32, 1}, {36, 1}}));
    // alice owns both 8 and 16 but is looked up once. The malformed bytes of 36 are never passed
    // on as a SID.
    EXPECT_EQ(accountAsked, (std::map<std::string, int>{{alice, 1}, {removed, 1}, {system, 1}}));
    // 24 and 36 share session 2, which is asked once. Session 0 is not asked even for 28, which
    // has no other source for a user.
    EXPECT_EQ(sessionAsked, (std::map<std::uint32_t, int>{{2, 1}, {3, 1}}));

    // No snapshot at all (an empty table): every pid is to be asked again,
    // none is handed over without its owner.
    Gathered none;
    // The fourteen entries come back as twelve distinct pids in ascending order. 0, 4 and 999 are
    // among them, because without a snapshot nothing tells a missing process from a running one.
    EXPECT_EQ(factsFromSnapshot(pids, ProcessTable{}, owners, none.sink()),
              (std::vector<std::uint32_t>{0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 999, 0xFFFFFFFF}));
    EXPECT_TRUE(none.facts.empty());
}

} // namespace
