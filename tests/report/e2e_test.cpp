// Korvane end to end: the real program against the GPU stand-in, standard
// output compared byte for byte, with the exit status and NVML's call log.
#include "child_process.h"
#include "report_text.h"
#include "text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string scenario;
    std::string expected; // "\n" line ends; {pid} {sid} {image} stand for Korvane's own process
    int exitCode;
    // The empty defaults here and below let a row end right after its exit code.
    std::vector<std::string> logHas = {};    // calls that must be in NVML's log
    std::vector<std::string> logHasNot = {}; // calls that must not
};

// Without this overload GoogleTest would print a failing row as raw bytes; the name is enough to
// find it in the table.
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

// --- What a device looks like, in the scenario and in the report. ---

std::string gpu(int index, const char* name = "Tesla T4", const char* bus = "0000:3B:00.0") {
    // The number after name, pci or memory is the status the query returns: 0 here, while "name 7"
    // in a row makes it fail with Insufficient Size. The three memory figures are total, free and
    // used in bytes.
    const std::string d = "device " + std::to_string(index) + " ";
    return d + "name 0 \"" + name + "\"\n" + d + "pci 0 \"" + bus + "\"\n" + d +
           "memory 0 16106127360 15728640000 377487360\n";
}

// These are the byte figures of gpu divided by 1048576: 16106127360 gives 15360, 15728640000 gives
// 15000 and 377487360 gives 360. Change both together, and with them the memory shares in the
// rows, which are percentages of 15360.
const std::string kMemory = "Device Total Memory\t: 15360 MiB\n"
                            "Device Free Memory\t: 15000 MiB\n"
                            "Device Used Memory\t: 360 MiB\n\n";

std::string device(int index, const char* name = "Tesla T4", const char* bus = "0000:3B:00.0") {
    // Fits only devices described by gpu. Rows that set other memory figures, or none, call
    // identity and spell out the memory lines themselves.
    return identity(index, name, bus) + kMemory;
}

// A pid that no OS process has: beyond Linux's pid_max, and not a multiple of 4.
const std::string kGone = "99999999";

// After the memory lines, the report prints the sample count from the sizing query and the number
// of devices, so "3 1" is three samples on one device. A sample line gives pid, time stamp, then
// four percentages, of which the second is the memory share. The report shows that share first,
// then its MiB, rounded down: 50 percent of 15360 is 7680, 3 percent is 460.8 and prints as 460.
// The strings kMemory and kGone must stay defined above this table, because its initialiser reads
// them at program start.
const std::vector<Row> kRows = {
    // --- The run and its failures ---
    {"TwoDevicesNoSamples",
     {},
     gpu(0) + gpu(1, "A100", "0000:AF:00.0") + "device 0 sizing 6 0\ndevice 1 sizing 6 0\n",
     device(0) + "0 2\n\nGetting process Details failed: 6\n\n" + endOf(0) +
         device(1, "A100", "0000:AF:00.0") + "0 2\n\nGetting process Details failed: 6\n\n" +
         endOf(1),
     0,
     {"nvmlShutdown"}},
    {"NoGpu", {}, "", "", 0, {"nvmlShutdown"}, {"nvmlDeviceGetHandleByIndex_v2"}},
    {"NoGpuShutdownFails", {}, "shutdown 3\n", "Failed During ShutDown: Not Supported\n", 0},
    {"InitFails",
     {},
     "init 9\n" + gpu(0),
     "Failed During Library Initialize : Driver Not Loaded\n",
     1,
     {"nvmlErrorString 9"},
     {"nvmlShutdown", "nvmlDeviceGetCount_v2"}},
    {"CountFails",
     {},
     "count 1\n" + gpu(0),
     "Failed while getting Device Count Uninitialized\n",
     1,
     {"nvmlShutdown"},
     {"nvmlDeviceGetHandleByIndex_v2"}},
    {"HandleFails",
     {},
     gpu(0) + "device 0 handle 15\n",
     "Error in getting Device Handle 0: GPU is lost\n",
     1,
     {"nvmlShutdown"}},
    {"NameFails",
     {},
     gpu(0) + "device 0 name 7\n",
     "Error in getting Device name 0: Insufficient Size\n",
     1,
     {"nvmlShutdown"}},
    {"PciFails",
     {},
     gpu(0) + "device 0 pci 2\n",
     "Failed to get pci info for device 0: Invalid Argument\n",
     1,
     {"nvmlShutdown"}},
    {"MemoryFailsOnSecondDevice",
     {},
     gpu(0) + gpu(1) + "device 0 sizing 0 0\ndevice 1 memory 999\n",
     device(0) + "0 2\nThe Process Details: \n" + endOf(0) + identity(1) +
         "Error When fetching Memory of Device 1: Unknown Error\n",
     1,
     {"nvmlShutdown"},
     {"nvmlDeviceGetProcessUtilization 1"}},
    {"ShutdownFailsAfterFailure",
     {},
     "shutdown 1\n" + gpu(0) + "device 0 handle 2\n",
     "Error in getting Device Handle 0: Invalid Argument\nError During ShutDown: Uninitialized\n",
     1},
    {"ShutdownFailsAfterWalk",
     {"wide"},
     "shutdown 999\n" + gpu(0) + "device 0 sizing 0 0\n",
     device(0) + "0 1\n\n\nFailed During ShutDown: Unknown Error\n",
     0},
    {"DeviceGoneMidWalk",
     {},
     gpu(0) + gpu(1) + "device 0 sizing 0 0\ndevice 1 handle 15\n",
     device(0) + "0 2\nThe Process Details: \n" + endOf(0) +
         "Error in getting Device Handle 1: GPU is lost\n",
     1},

    // --- The mode comes from exactly one argument "wide" ---
    {"WideWithSecondArgumentIsStandard",
     {"wide", "x"},
     gpu(0) + "device 0 sizing 0 0\n",
     device(0) + "0 1\nThe Process Details: \n" + endOf(0),
     0},
    {"CapitalisedWideIsStandard",
     {"Wide"},
     gpu(0) + "device 0 sizing 0 0\n",
     device(0) + "0 1\nThe Process Details: \n" + endOf(0),
     0},
    {"UpperCaseWideIsStandard",
     {"WIDE"},
     gpu(0) + "device 0 sizing 0 0\n",
     device(0) + "0 1\nThe Process Details: \n" + endOf(0),
     0},

    // --- Device text and figures from a hostile or large device ---
    {"NamesFillingTheirBuffers",
     {},
     "device 0 name 0 \"" + std::string(96, 'N') + "\"\ndevice 0 pci 0 \"" + std::string(16, 'B') +
         "\"\ndevice 0 memory 0 0 0 0\ndevice 0 sizing 6 0\n",
     identity(0, std::string(96, 'N').c_str(), std::string(16, 'B').c_str()) +
         "Device Total Memory\t: 0 MiB\nDevice Free Memory\t: 0 MiB\nDevice Used Memory\t: 0 "
         "MiB\n\n"
         "0 1\n\nGetting process Details failed: 6\n\n" +
         endOf(0),
     0},
    // 96 bytes always hold a device name: one of 80 is shown whole.
    {"DeviceNameOfEightyBytes",
     {"wide"},
     "device 0 name 0 \"" + std::string(80, 'L') + "\"\ndevice 0 sizing 6 0\n",
     identity(0, std::string(80, 'L').c_str(), "0000:01:00.0") +
         "Device Total Memory\t: 0 MiB\nDevice Free Memory\t: 0 MiB\nDevice Used Memory\t: 0 "
         "MiB\n\n"
         "0 1\n\nGetting process Details failed: 6\n\n\n\n",
     0,
     {"nvmlDeviceGetName 0 96"}},
    {"MemoryPastTwoToTheThirtyOneMiB",
     {},
     "device 0 memory 0 18446744073709551615 2251799813685248 2251801961168896\ndevice 0 sizing 6 "
     "0\n",
     identity(0, "Stand-in GPU", "0000:01:00.0") +
         "Device Total Memory\t: 17592186044415 MiB\nDevice Free Memory\t: 2147483648 MiB\n"
         "Device Used Memory\t: 2147485696 MiB\n\n"
         "0 1\n\nGetting process Details failed: 6\n\n" +
         endOf(0),
     0},

    // --- The process report ---
    {"SizingFailsThenNextDevice",
     {},
     gpu(0) + gpu(1) + "device 0 sizing 3 5\ndevice 1 sizing 0 0\n",
     device(0) + "5 2\n\nGetting process Details failed: 3\n\n" + endOf(0) + device(1) +
         "0 2\nThe Process Details: \n" + endOf(1),
     0,
     {"nvmlDeviceGetProcessUtilization 0 null 100 "},
     {"nvmlDeviceGetProcessUtilization 0 array"}},
    {"FillingFailsSilently",
     {},
     gpu(0) + "device 0 sample 1234 5 1 2 3 4\ndevice 0 filling 999\nprocess 1234 0 \"x\"\n",
     device(0) + "1 1\n" + endOf(0),
     0,
     {"nvmlDeviceGetProcessUtilization 0 array 1 "},
     {"nvmlSystemGetProcessName"}},
    {"FillingFailsSilentlyWide",
     {"wide"},
     gpu(0) + "device 0 sample 1234 5 1 2 3 4\ndevice 0 filling 999\n",
     device(0) + "1 1\n\n\n",
     0},
    {"CountGrowsBetweenQueries",
     {},
     gpu(0) + "device 0 sizing 7 1\ndevice 0 sample 1 1 1 1 1 1\ndevice 0 sample 2 1 1 1 1 1\n",
     device(0) + "1 1\n" + endOf(0),
     0},
    {"NoSamples",
     {},
     gpu(0) + "device 0 sizing 0 0\n",
     device(0) + "0 1\nThe Process Details: \n" + endOf(0),
     0},
    {"NoSamplesWide", {"wide"}, gpu(0) + "device 0 sizing 0 0\n", device(0) + "0 1\n\n\n", 0},
    {"NamedByNvmlNotInTable",
     {},
     gpu(0) + "device 0 sample " + kGone + " 1700000000123456 12 50 3 4\nprocess " + kGone +
         " 0 \"/usr/bin/python3\"\n",
     device(0) + "1 1\nThe Process Details: \n" +
         entry(kGone, "-1", "/usr/bin/python3", 50, "7680", 12, 3, 4, "1700000000123456") +
         endOf(0),
     0},
    {"NamedByNvmlNotInTableWide",
     {"wide"},
     gpu(0) + "device 0 sample " + kGone + " 1700000000123456 12 50 3 4\nprocess " + kGone +
         " 0 \"/usr/bin/python3\"\n",
     device(0) + "1 1\nProcess Details=" + kGone +
         "#~#-1#~#/usr/bin/python3#~#50#~#7680#~#12#~#3#~#4\n\n\n",
     0},
    {"RefusedAndUnknown",
     {},
     gpu(0) + "device 0 sample " + kGone + " 7 0 0 0 0\nprocess " + kGone + " 4\n",
     device(0) + "1 1\nThe Process Details: \n" +
         entry(kGone, "-1", "-none-", 0, "0", 0, 0, 0, "7") + endOf(0),
     0},
    {"RefusedAndUnknownWide",
     {"wide"},
     gpu(0) + "device 0 sample " + kGone + " 7 0 0 0 0\nprocess " + kGone + " 4\n",
     device(0) + "1 1\nProcess Details=" + kGone + "#~#-1#~#-none-#~#0#~#0#~#0#~#0#~#0\n\n\n",
     0},
    {"RefusedAndInTable",
     {},
     gpu(0) + "device 0 sample self 99 10 25 0 1\nprocess self 4\n",
     device(0) + "1 1\nThe Process Details: \n" +
         entry("{pid}", "{sid}", "{image}", 25, "3840", 10, 0, 1, "99") + endOf(0),
     0},
    {"RefusedAndInTableWide",
     {"wide"},
     gpu(0) + "device 0 sample self 99 10 25 0 1\nprocess self 4\n",
     device(0) + "1 1\nProcess Details={pid}#~#{sid}#~#{image}#~#25#~#3840#~#10#~#0#~#1\n\n\n",
     0},
    {"NamedByNvmlAndInTable",
     {"wide"},
     gpu(0) + "device 0 sample self 99 10 25 0 1\nprocess self 0 \"nvml-name\"\n",
     device(0) + "1 1\nProcess Details={pid}#~#{sid}#~#nvml-name#~#25#~#3840#~#10#~#0#~#1\n\n\n",
     0},
    {"NameQueryFailsSkipsRecord",
     {},
     gpu(0) + "device 0 sample 11 1 1 1 1 1\ndevice 0 sample 12 2 2 2 2 2\ndevice 0 sample " +
         kGone + " 3 3 3 3 3\nprocess 11 6\nprocess 12 999\nprocess " + kGone + " 0 \"kept\"\n",
     device(0) + "3 1\nThe Process Details: \n" +
         entry(kGone, "-1", "kept", 3, "460", 3, 3, 3, "3") + endOf(0),
     0,
     {"nvmlSystemGetProcessName 11 1024", "nvmlSystemGetProcessName 12 1024"}},
    {"MemoryShareOfEightGiB",
     {"wide"},
     "device 0 memory 0 8589934592 0 0\ndevice 0 sample " + kGone +
         " 1 0 50 0 0\ndevice 0 sample " + kGone + " 2 0 0 0 0\nprocess " + kGone + " 0 \"p\"\n",
     identity(0, "Stand-in GPU", "0000:01:00.0") +
         "Device Total Memory\t: 8192 MiB\nDevice Free Memory\t: 0 MiB\nDevice Used Memory\t: 0 "
         "MiB\n\n"
         "2 1\nProcess Details=" +
         kGone + "#~#-1#~#p#~#50#~#4096#~#0#~#0#~#0\nProcess Details=" + kGone +
         "#~#-1#~#p#~#0#~#0#~#0#~#0#~#0\n\n\n",
     0},
    {"TwoDevicesWithProcesses",
     {"wide"},
     gpu(0) + gpu(1) + "device 0 sample " + kGone +
         " 1 1 2 3 4\ndevice 1 sample self 2 5 6 7 8\nprocess " + kGone +
         " 0 \"a\"\nprocess self 4\n",
     device(0) + "1 2\nProcess Details=" + kGone + "#~#-1#~#a#~#2#~#307#~#1#~#3#~#4\n\n\n" +
         device(1) + "1 2\nProcess Details={pid}#~#{sid}#~#{image}#~#6#~#921#~#5#~#7#~#8\n\n\n",
     0},

    // --- Hostile input from NVML ---
    {"NameWithLineBreakAndDelimiter",
     {"wide"},
     gpu(0) + "device 0 sample " + kGone + " 1 1 1 1 1\nprocess " + kGone +
         " 0 \"evil\\n#~#1#~#x\\x7f\\t~#~~\"\n",
     device(0) + "1 1\nProcess Details=" + kGone +
         "#~#-1#~#evil?#?#1#?#x??~#?~#~#1#~#153#~#1#~#1#~#1\n\n\n",
     0},
    {"NameBeginningWithTildeWide",
     {"wide"},
     gpu(0) + "device 0 sample " + kGone + " 1 1 1 1 1\nprocess " + kGone + " 0 \"~#~x\"\n",
     device(0) + "1 1\n" + wideEntry(kGone, "-1", "?#?x", 1, "153", 1, 1, 1) + "\n\n",
     0},
    {"NameWithLineBreakStandard",
     {},
     gpu(0) + "device 0 sample " + kGone + " 1 1 1 1 1\nprocess " + kGone +
         " 0 \"evil\\r\\n#~#x\"\n",
     device(0) + "1 1\nThe Process Details: \n" +
         entry(kGone, "-1", "evil??#~#x", 1, "153", 1, 1, 1, "1") + endOf(0),
     0},
    {"UnterminatedProcessName",
     {"wide"},
     gpu(0) + "device 0 sample " + kGone + " 1 1 1 1 1\nprocess " + kGone + " 0 \"" +
         std::string(1030, 'n') + "\"\n",
     device(0) + "1 1\nProcess Details=" + kGone + "#~#-1#~#" + std::string(1024, 'n') +
         "#~#1#~#153#~#1#~#1#~#1\n\n\n",
     0},
    {"AbsurdSampleCount",
     {},
     gpu(0) + "device 0 sizing 7 4294967295\ndevice 0 filling 7\n",
     device(0) + "4294967295 1\n" + endOf(0),
     0},
    // NVML claims records it never wrote: they read as zeros, never as stale memory.
    {"FilledCountAboveWritten",
     {"wide"},
     gpu(0) + "device 0 sizing 7 2\ndevice 0 sample " + kGone +
         " 1 1 1 1 1\ndevice 0 filling 0 500\nprocess " + kGone +
         " 0 \"one\"\nprocess 0 0 \"zero\"\n",
     device(0) + "2 1\nProcess Details=" + kGone +
         "#~#-1#~#one#~#1#~#153#~#1#~#1#~#1\nProcess "
         "Details=0#~#-1#~#zero#~#0#~#0#~#0#~#0#~#0\n\n\n",
     0},
    {"FilledCountAboveArray",
     {"wide"},
     gpu(0) + "device 0 sample " + kGone + " 1 1 1 1 1\ndevice 0 filling 0 500\nprocess " + kGone +
         " 0 \"one\"\n",
     device(0) + "1 1\nProcess Details=" + kGone + "#~#-1#~#one#~#1#~#153#~#1#~#1#~#1\n\n\n",
     0},
};

// The fixture adds no state; it only ties the suite to the row type that GetParam returns.
class Report : public testing::TestWithParam<Row> {};

TEST_P(Report, PrintsExactlyAndExits) {
    const Row& row = GetParam();
    // Keep run as a named object: result and log below are references into it.
    const StandInRun run = runAgainstStandIn(row.name, row.args, row.scenario);
    const ChildResult& result = run.result;

    // The child's own pid, session and image are known only after it has run, so the placeholders
    // are filled in here from the result. Both adjustments are made to the expected text, which
    // leaves the captured output untouched for an exact comparison.
    EXPECT_EQ(result.out, withPlatformLineEnds(withOwnProcess(row.expected, result)));
    // Error messages belong to standard output too, as the rows for failed calls show, so this
    // stream must stay empty even when the exit code is 1.
    EXPECT_EQ(result.err, "");
    // The rows fix which failures count: a failed init, device count, handle, name, PCI or memory
    // query gives 1. A failed process query gives 0 and the walk goes on to the next device, and a
    // failed shutdown after a good walk prints its message but still gives 0.
    EXPECT_EQ(result.exitCode, row.exitCode) << result.ending;

    const std::string& log = run.log;
    for (const auto& call : row.logHas) {
        // The entry may match anywhere in the log, so a trailing space in a row matters: "null 100
        // " does not accept a count of 1000.
        EXPECT_NE(log.find(call), std::string::npos) << "no call " << call << " in\n" << log;
    }
    for (const auto& call : row.logHasNot) {
        // Shows that the program stopped in time. After a failed init, for example, neither the
        // device count nor the shutdown may be called, and a failed memory query on device 1 must
        // come before its process query.
        EXPECT_EQ(log.find(call), std::string::npos) << "call " << call << " in\n" << log;
    }
}

// The row name becomes part of the test name, so it has to be unique in the table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, Report, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) { return info.param.name; });

// --- NVML's names as bytes from outside: the output is valid UTF-8 ---

struct NameRow {
    // Serves both as the test's name and as the base of the run's name, to which the wide run adds
    // a suffix.
    const char* name;
    std::string nvmlName;  // the scenario's text, escapes included
    std::string shownUtf8; // on Linux, where NVML's bytes are read as UTF-8
    std::string shown1252; // on Windows with the ANSI code page 1252
};

void PrintTo(const NameRow& row, std::ostream* os) {
    *os << row.name;
}

// Leaves one byte free in the 1024-byte name buffer. Of a two-byte character added behind it, C3
// still fits and A9 does not; the lone C3 becomes a replacement character when read as UTF-8, but
// a complete letter in code page 1252.
const std::string kCutName(1023, 'a');

// The scenario column holds escapes as text, a backslash followed by x and two digits, while the
// expected columns hold real bytes. In code page 1252 a byte is a character of its own, so C3 A9
// turns into two characters and comes out as C3 83 C2 A9. For the same reason the separators of
// the last row exist only when the name is read as UTF-8, and only there are they replaced by
// question marks.
const std::vector<NameRow> kNameRows = {
    {"Latin1Byte", "Jos\\xe9", "Jos\xEF\xBF\xBD", "Jos\xC3\xA9"},
    // 1025 bytes into the 1024-byte buffer: the last character is cut in two.
    {"CharacterCutAtBufferEnd", kCutName + "\\xc3\\xa9", kCutName + "\xEF\xBF\xBD",
     kCutName + "\xC3\x83"},
    {"TwoByteCharactersFillTheBuffer",
     [] {
         std::string s;
         for (int i = 0; i < 512; ++i) {
             // Adds eight characters of escape text that stand for two bytes, so 512 rounds
             // describe a name of exactly 1024 bytes.
             s += "\\xc3\\xa9";
         }
         return s;
     }(),
     [] {
         std::string s;
         for (int i = 0; i < 512; ++i) {
             // The same 1024 bytes unescaped: the last character ends on the last byte of the
             // buffer, so nothing is cut and no replacement character is expected.
             s += "\xC3\xA9";
         }
         return s;
     }(),
     [] {
         std::string s;
         for (int i = 0; i < 512; ++i) {
             // Both bytes of a pair become a two-byte character here, so the expected name grows
             // to 2048 bytes, twice the size of NVML's buffer.
             s += "\xC3\x83\xC2\xA9";
         }
         return s;
     }()},
    // NEL and the line separator would end a line for Python's splitlines().
    {"LineSeparatorsInUtf8", "a\\xc2\\x85b\\xe2\\x80\\xa8Process Details=4242",
     "a?b?Process Details=4242",
     "a\xC3\x82\xE2\x80\xA6"
     "b\xC3\xA2\xE2\x82\xAC\xC2\xA8Process Details=4242"},
};

// Whether text is well-formed UTF-8: decoding replaces nothing, so encoding
// gives the same bytes back.
bool isUtf8(const std::string& text) {
    std::string again;
    // A lone E9 would come back as the three bytes EF BF BD and differ. A replacement character
    // already in the text comes back unchanged, so output that the program has repaired still
    // passes.
    appendUtf8(again, decodeUtf8(text));
    return again == text;
}

class HostileNvmlName : public testing::TestWithParam<NameRow> {};

TEST_P(HostileNvmlName, ReachesBothModesAsValidUtf8) {
    const NameRow& row = GetParam();
    // The pid belongs to no running process, so the name shown can come only from NVML. All four
    // percentages are 1, which makes the memory figure 153, from 153.6 rounded down.
    const std::string scenario = gpu(0) + "device 0 sample " + kGone + " 1 1 1 1 1\nprocess " +
                                 kGone + " 0 \"" + row.nvmlName + "\"\n";
    const unsigned int codePage = ansiCodePage();
    // Code page 0 stands for the platform that reads the bytes as UTF-8. The pointer refers into
    // the row and copies nothing; null means that the table has no expected text for this
    // machine's code page.
    const std::string* shown = codePage == 0      ? &row.shownUtf8
                               : codePage == 1252 ? &row.shown1252
                                                  : nullptr;
    for (const bool wide : {false, true}) {
        // The suffix gives the two runs of a row different names.
        const StandInRun run = runAgainstStandIn(
            std::string(row.name) + (wide ? "Wide" : ""),
            wide ? std::vector<std::string>{"wide"} : std::vector<std::string>{}, scenario);
        const ChildResult& result = run.result;
        EXPECT_EQ(result.exitCode, 0) << result.ending;
        // Comes before the code page is looked at, so that it is checked on all machines, even
        // where the exact text is not known.
        EXPECT_TRUE(isUtf8(result.out)) << row.name << (wide ? " wide" : "");
        if (shown == nullptr) {
            continue; // another code page: valid UTF-8 is what can be checked
        }
        // The two layouts differ in more than separators: the standard entry ends with the
        // sample's time stamp, the last "1", and is closed by endOf, while the wide entry has no
        // time stamp and is followed by two line ends. No placeholders are filled in, as the
        // child's own process does not appear.
        const std::string expected =
            wide ? device(0) + "1 1\n" + wideEntry(kGone, "-1", *shown, 1, "153", 1, 1, 1) + "\n\n"
                 : device(0) + "1 1\nThe Process Details: \n" +
                       entry(kGone, "-1", *shown, 1, "153", 1, 1, 1, "1") + endOf(0);
        EXPECT_EQ(result.out, withPlatformLineEnds(expected)) << (wide ? "wide" : "standard");
    }
}

// The same rule for names holds as for the first table, but the two suites may reuse a name, since
// the suite name is part of the full one.
INSTANTIATE_TEST_SUITE_P(Rows, HostileNvmlName, testing::ValuesIn(kNameRows),
                         [](const testing::TestParamInfo<NameRow>& info) {
                             return info.param.name;
                         });

// Both utilization queries of a device pass the same time stamp, and the
// first one asks for 100 samples.
TEST(ReportCalls, QueriesShareOneTimeStamp) {
    // One sample is enough to take the program from the sizing query to the filling one, so both
    // calls reach the log. Device 0 needs no name or memory lines, since those figures are not
    // compared here.
    const StandInRun run = runAgainstStandIn("TimeStamp", {}, "device 0 sample 7 1 1 1 1 1\n");
    // Stops the test at once, because the log of a failed run would only add misleading failures
    // about missing stamps.
    ASSERT_EQ(run.result.exitCode, 0) << run.result.ending;
    std::istringstream log(run.log);
    std::vector<std::string> stamps;
    std::string line;
    while (std::getline(log, line)) {
        // The space after the index keeps a device such as 01 or 05 from matching, and it makes
        // the rest of the line start at the next argument.
        const std::string call = "nvmlDeviceGetProcessUtilization 0 ";
        // With 0 as the last position to try, rfind tests just the start of the line and does not
        // search the rest.
        if (line.rfind(call, 0) == 0) {
            // The time stamp is the last word of the logged call: a line ending in "null 100 123"
            // yields "123".
            stamps.push_back(line.substr(line.rfind(' ') + 1));
            if (stamps.size() == 1) {
                // Compares all that follows the index, so the first query must pass a null array
                // and a count of 100 with nothing else between them and the stamp.
                EXPECT_EQ(line.substr(call.size()), "null 100 " + stamps[0]);
            }
        }
    }
    // Must be fatal: the next line reads both elements, which would be out of range if a query
    // were missing. It also rules out a third query.
    ASSERT_EQ(stamps.size(), 2U);
    EXPECT_EQ(stamps[0], stamps[1]);
}

} // namespace
