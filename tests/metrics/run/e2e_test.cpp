// korvane-metrics end to end: the real program against the GPU stand-in.
// The expected exposition is written from a hand-made collection by the
// exposition writer (whose text is checked literally by its own tests), so a
// row says what the program must have collected. The duration and time stamp
// are checked for sense, then masked.
#include "exposition.h"
#include "metrics_run.h"
#include "nvml_text.h"
#include "scenario_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Pids that no OS process has: beyond Linux's pid_max, and not multiples of 4
// (Windows' pids are).
constexpr std::uint32_t kGone = 99999999;
// The three pids fall from 99999999 to 99999997, while the expected lists run by rising pid. That
// is why the rows below put kGone3 first and kGone last.
constexpr std::uint32_t kGone2 = 99999998;
constexpr std::uint32_t kGone3 = 99999997;
// First of the pids that compute-growth adds. They count up from here, so a growth of 3 gives
// 90000001 to 90000003, which are still no multiples of 4 and sort before the kGone pids.
constexpr std::uint32_t kGrown = 90000001;

// --- A device in the scenario and in the collection. ---

ScenarioBuilder deviceLines(unsigned int i, const std::string& name = "Tesla T4",
                            const std::string& bus = "00000000:3B:00.0") {
    ScenarioBuilder s;
    s.device(i, "name", 0, quoted(name))
        .device(i, "pci", 0, quoted(bus))
        .device(i, "memory", 0, 16106127360ULL, 15728640000ULL, 377487360ULL);
    return s;
}

// A process the OS does not know (no session, no user): its name and its
// figures on one device.
struct ExpectedProcess {
    // Holds the pid too, which collected() uses as the key for the name.
    DeviceProcess figures;
    std::string name;
};

// Leaving out the four utilization figures means 0 for each, which is what a process without
// samples is expected to have.
ExpectedProcess process(std::uint32_t pid, std::string name, std::optional<std::uint64_t> memory,
                        std::uint8_t sm = 0, std::uint8_t mem = 0, std::uint8_t enc = 0,
                        std::uint8_t dec = 0) {
    // The memory is the second parameter here but the last member of the aggregate, so the order
    // differs from the call. No value becomes kNoMemory, which is not the same as 0:
    // ZeroBytesIsAFigure expects a process with 0 bytes to be shown with that figure.
    return {{pid, sm, mem, enc, dec, memory.value_or(DeviceProcess::kNoMemory)}, std::move(name)};
}

// A device as expected, with its processes named; collected() files the
// names in the collection's directory.
struct ExpectedGpu : GpuMetrics {
    // Must be in the order the program reports, which is by rising pid: collected() copies the
    // list as it stands and does not sort it.
    std::vector<ExpectedProcess> named;
};

ExpectedGpu gpu(unsigned int i, std::vector<ExpectedProcess> processes = {},
                std::string name = "Tesla T4", std::string bus = "00000000:3B:00.0") {
    ExpectedGpu g;
    g.index = i;
    // The text takes 40 characters and its end mark, so 64 is ample: a 32-bit index has at most 10
    // digits and is padded to 12. Device 1 ends in 000000000001.
    char uuid[64];
    (void)std::snprintf(uuid, sizeof uuid, "GPU-00000000-0000-0000-0000-%012u", i);
    g.uuid = uuid;
    g.name = std::move(name);
    g.pciBusId = std::move(bus);
    g.memoryTotal = 16106127360;
    g.memoryFree = 15728640000;
    g.memoryUsed = 377487360;
    // Present with 0 and 0, which differs from absent. A device whose rates cannot be read goes
    // through withoutUtilization() instead.
    g.utilization = DeviceUtilization{0, 0};
    g.named = std::move(processes);
    return g;
}

// Takes its own copy, so the result can be used in place within a row's braces.
ExpectedGpu withoutUtilization(ExpectedGpu g) {
    g.utilization.reset();
    return g;
}

// Builds what a run should have collected. Errors given here are those that leave the run a
// success, such as a process list that failed; a run that ends with exit status 1 is built by
// failed() instead.
Collection collected(std::vector<ExpectedGpu> gpus, std::vector<CollectError> errors = {}) {
    Collection c;
    std::map<std::uint32_t, std::string> names; // a pid has one name on every device
    for (ExpectedGpu& g : gpus) {
        for (const ExpectedProcess& p : g.named) {
            g.processes.push_back(p.figures);
            // emplace keeps the first name for a pid, so a process listed on two devices is filed
            // once. Rows must therefore give the same name for a pid on each device, as
            // SamePidOnTwoGpus does.
            names.emplace(p.figures.pid, p.name);
        }
        // Only the GpuMetrics part is moved into the collection. The names stay behind in g and
        // have to be read before this, in the loop above.
        c.gpus.push_back(static_cast<GpuMetrics&&>(std::move(g)));
    }
    for (const auto& [pid, name] : names) {
        c.processes.add(pid, name);
    }
    c.errors = std::move(errors);
    c.driver = kStandInDriver;
    return c;
}

// A run that failed: the driver's versions are read once NVML is open and
// its devices counted.
Collection failed(std::vector<CollectError> errors, std::vector<ExpectedGpu> gpus = {}) {
    // Decided before the errors are moved away in the next statement. An error of one device, such
    // as nvmlDeviceGetName, leaves this true and the driver's versions expected; only a failed
    // init or count makes it false.
    const bool opened = std::none_of(errors.begin(), errors.end(), [](const CollectError& e) {
        return e.call == "nvmlInit_v2" || e.call == "nvmlDeviceGetCount_v2";
    });
    Collection c = collected(std::move(gpus), std::move(errors));
    // The rows that use failed() all expect exit status 1, and the rows that use collected()
    // directly expect 0.
    c.up = false;
    if (!opened) {
        c.driver.reset();
    }
    return c;
}

// NVML's name "bad\xff\xfeutf8\xc3" as the exposition must show it: read as
// UTF-8 on Linux (each invalid byte a U+FFFD), as code page 1252 on Windows
// (Wine's). Another code page is not checked here byte for byte.
std::string badNameShown() {
    // A code page of 0 is the case without one, where the bytes are read as UTF-8.
    switch (ansiCodePage()) {
    case 0:
        return "bad\xEF\xBF\xBD\xEF\xBF\xBD"
               "utf8\xEF\xBF\xBD";
    case 1252:
        // Each byte is a character of its own here: FF, FE and C3 are U+00FF, U+00FE and U+00C3,
        // which in UTF-8 are C3 BF, C3 BE and C3 83.
        return "bad\xC3\xBF\xC3\xBE"
               "utf8\xC3\x83";
    default: {
        // The expected text comes from the converter itself, so under such a code page the row
        // shows only that the program's output agrees with appendNvmlText, not that the conversion
        // is right.
        std::string text;
        appendNvmlText(text, "bad\xff\xfeutf8\xc3");
        return text;
    }
    }
}

std::string pid(std::uint32_t p) {
    return std::to_string(p);
}

// Every nvmlSystemGetProcessName in the log names a different pid.
void expectEachNameAskedOnce(const std::string& log) {
    std::istringstream lines(log);
    // Counts whole log lines, which hold the call and its arguments. The count starts at 0, so the
    // first sight of a line gives 1 and a repeat gives 2 and fails.
    std::map<std::string, int> asked;
    std::string line;
    while (std::getline(lines, line)) {
        // The search may match only at position 0, which makes it a test of the line's start.
        if (line.rfind("nvmlSystemGetProcessName ", 0) == 0) {
            EXPECT_EQ(++asked[line], 1) << line;
        }
    }
}

struct Row {
    // Also becomes the test's name, so it must be unique among the rows and hold only letters,
    // digits and underscores, as GoogleTest demands.
    const char* name;
    std::string scenario;
    Collection expected;
    int exitCode;
    // Pieces of text looked for anywhere in the log, not whole lines. A piece should carry its
    // arguments where the device matters, as in "nvmlDeviceGetUUID 0 96".
    std::vector<std::string> logHas = {};
    std::vector<std::string> logHasNot = {};
};

// GoogleTest finds this by its name and argument types and prints the row's name; without it a
// failure would show the bytes of the whole row.
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

std::vector<Row> rows() {
    std::vector<Row> r = {
        // --- Normal runs ---
        {"NoGpu", "", collected({}), 0, {"nvmlShutdown"}, {"nvmlDeviceGetHandleByIndex_v2"}},
        {"TwoGpus",
         deviceLines(0)
             .add(deviceLines(1, "A100", "00000000:AF:00.0"))
             .device(0, "utilization", 0, 87, 40)
             .device(0, "compute-process", kGone, 1048576)
             .device(0, "graphics-process", kGone, "na")
             .device(0, "graphics-process", kGone2, "na")
             .device(0, "sample", kGone, 5, 10, 20, 30, 40)
             .device(0, "sample", kGone, 9, 11, 21, 31, 41)
             .device(0, "sample", kGone3, 9, 101, 0, 0, 0)
             .device(0, "sample", kGone3, 3, 50, 0, 0, 0)
             .device(1, "utilization", 3)
             .process(kGone, 0, "python3")
             .process(kGone2, 4),
         collected({[] {
                        // kGone is in both lists and appears once, keeping the memory figure of
                        // the compute list. Of its two samples the later one, at 9, gives 11, 21,
                        // 31 and 41. For kGone3 the later sample says 101, over 100 percent, so
                        // the older one with 50 counts. The name of kGone2 is refused with code 4,
                        // which leaves it empty and is no error.
                        ExpectedGpu g =
                            gpu(0, {process(kGone3, "", std::nullopt, 50),
                                    process(kGone2, "", std::nullopt),
                                    process(kGone, "python3", 1048576, 11, 21, 31, 41)});
                        g.utilization = DeviceUtilization{87, 40};
                        return g;
                    }(),
                    withoutUtilization(gpu(1, {}, "A100", "00000000:AF:00.0"))}),
         0,
         {"nvmlDeviceGetUUID 0 96", "nvmlDeviceGetName 0 96", "nvmlShutdown"}},
        {"ZeroBytesIsAFigure", deviceLines(0).device(0, "compute-process", kGone, 0),
         collected({gpu(0, {process(kGone, "", 0)})}), 0},
        {"SamePidOnTwoGpus",
         deviceLines(0)
             .add(deviceLines(1))
             .device(0, "compute-process", kGone, 5)
             .device(1, "compute-process", kGone, 6)
             .process(kGone, 0, "shared"),
         collected({gpu(0, {process(kGone, "shared", 5)}), gpu(1, {process(kGone, "shared", 6)})}),
         0},
        {"ShutdownFailureIsNoFailure", ScenarioBuilder().line("shutdown", 999).add(deviceLines(0)),
         collected({gpu(0)}), 0},

        // --- Failures that cut collection short ---
        {"InitFails",
         ScenarioBuilder().line("init", 9).add(deviceLines(0)),
         failed({{"nvmlInit_v2", "Driver Not Loaded", std::nullopt}}),
         1,
         {},
         {"nvmlShutdown", "nvmlDeviceGetCount_v2"}},
        {"CountFails",
         ScenarioBuilder().line("count", 1).add(deviceLines(0)),
         failed({{"nvmlDeviceGetCount_v2", "Uninitialized", std::nullopt}}),
         1,
         {"nvmlShutdown"},
         {"nvmlDeviceGetHandleByIndex_v2"}},

        // --- Failures that leave out only what they would have given ---
        {"ComputeListFails",
         deviceLines(0).device(0, "compute", 999).device(0, "graphics-process", kGone, "na"),
         collected({gpu(0, {process(kGone, "", std::nullopt)})},
                   {{"nvmlDeviceGetComputeRunningProcesses_v2", "Unknown Error", 0U}}),
         0},
        {"GraphicsListFails",
         deviceLines(0).device(0, "graphics", 15).device(0, "compute-process", kGone, 8),
         collected({gpu(0, {process(kGone, "", 8)})},
                   {{"nvmlDeviceGetGraphicsRunningProcesses_v2", "GPU is lost", 0U}}),
         0},
        {"ListsNotSupported", deviceLines(0).device(0, "compute", 3).device(0, "graphics", 3),
         collected({gpu(0)}), 0},
        {"ListGrowsBetweenCalls",
         deviceLines(0)
             .device(0, "compute-process", kGone, 1)
             .device(0, "compute-growth", 3, kGrown, 2),
         collected({gpu(0, {process(kGrown, "", 2), process(kGrown + 1, "", 2),
                            process(kGrown + 2, "", 2), process(kGone, "", 1)})}),
         0,
         {"nvmlDeviceGetComputeRunningProcesses_v2 0 null 0"}},
        {"ListOutgrowsEveryTry",
         deviceLines(0)
             .device(0, "compute-process", kGone, 1)
             .device(0, "compute-growth", 100000, kGrown, 2),
         collected({gpu(0)},
                   {{"nvmlDeviceGetComputeRunningProcesses_v2", "Insufficient Size", 0U}}),
         0,
         {"nvmlDeviceGetComputeRunningProcesses_v2 0 array 65536"}},
        {"UtilizationRatesFail", deviceLines(0).device(0, "utilization", 999),
         collected({withoutUtilization(gpu(0))},
                   {{"nvmlDeviceGetUtilizationRates", "Unknown Error", 0U}}),
         0},
        {"SampleSizingFails",
         deviceLines(0)
             .device(0, "sizing", 999)
             .device(0, "sample", kGone, 1, 50, 0, 0, 0)
             .device(0, "compute-process", kGone, 7),
         collected({gpu(0, {process(kGone, "", 7)})},
                   {{"nvmlDeviceGetProcessUtilization", "Unknown Error", 0U}}),
         0},
        {"NoSamplesIsNoFailure",
         deviceLines(0).device(0, "sizing", 6, 0).device(0, "compute-process", kGone, 7),
         collected({gpu(0, {process(kGone, "", 7)})}),
         0,
         {},
         {"nvmlDeviceGetProcessUtilization 0 array"}},
        {"SampleFillingFails",
         deviceLines(0).device(0, "sample", kGone, 1, 50, 0, 0, 0).device(0, "filling", 2),
         collected({gpu(0)}, {{"nvmlDeviceGetProcessUtilization", "Invalid Argument", 0U}}), 0},
        {"SamplesGoneBeforeFilling",
         deviceLines(0).device(0, "sample", kGone, 1, 50, 0, 0, 0).device(0, "filling", 6),
         collected({gpu(0)}), 0},
        {"SampleCountGrows",
         deviceLines(0)
             .device(0, "sizing", 7, 1)
             .device(0, "sample", kGone, 1, 1, 0, 0, 0)
             .device(0, "sample", kGone2, 1, 2, 0, 0, 0),
         collected(
             {gpu(0, {process(kGone2, "", std::nullopt, 2), process(kGone, "", std::nullopt, 1)})}),
         0},
        {"AbsurdSampleCount",
         deviceLines(0).device(0, "sizing", 7, 4294967295U).device(0, "filling", 7),
         collected({gpu(0)}, {{"nvmlDeviceGetProcessUtilization", "Insufficient Size", 0U}}), 0},
        {"NameQueries",
         deviceLines(0)
             .device(0, "compute-process", kGone, 1)
             .device(0, "compute-process", kGone2, 2)
             .device(0, "compute-process", kGone3, 3)
             .process(kGone, 999)
             .process(kGone2, 4)
             .process(kGone3, 21),
         collected(
             {gpu(0, {process(kGone3, "", 3), process(kGone2, "", 2), process(kGone, "", 1)})},
             {{"nvmlSystemGetProcessName", "Unknown Error", std::nullopt}}),
         0},

        // --- Hostile text from NVML ---
        {"HostileNames",
         ScenarioBuilder()
             .device(0, "name", 0, quoted("Te\"sla\\\nT4"))
             .device(0, "pci", 0, quoted("0\"\n"))
             .device(0, "uuid", 0, quoted("GPU-\\\""))
             .device(0, "memory", 0, 1, 2, 3)
             .device(0, "compute-process", kGone, 1)
             .device(0, "compute-process", kGone2, 2)
             .device(0, "compute-process", kGone3, 3)
             .process(kGone, 0, "x\"} 1\nkorvane_up 1\n#\\")
             .process(kGone2, 0, "bad\xff\xfeutf8\xc3")
             .process(kGone3, 0, std::string(1100, 'n')),
         collected({[] {
             // The texts stand here unescaped, as collected, since escaping is the exposition
             // writer's work. One process name tries to end its label and add a korvane_up line of
             // its own. The name of 1100 letters is expected cut to 1024.
             ExpectedGpu g = gpu(0,
                                 {process(kGone3, std::string(1024, 'n'), 3),
                                  process(kGone2, badNameShown(), 2),
                                  process(kGone, "x\"} 1\nkorvane_up 1\n#\\", 1)},
                                 "Te\"sla\\\nT4", "0\"\n");
             g.uuid = "GPU-\\\"";
             // Total 1, free 2 and used 3 do not add up, which shows that each figure is passed on
             // as NVML gave it and none is worked out from the others.
             g.memoryTotal = 1;
             g.memoryFree = 2;
             g.memoryUsed = 3;
             return g;
         }()}),
         0},
    };

    // One device's identity or memory query fails: that device is left out,
    // the next one is still collected.
    struct DeviceFailure {
        const char* name;
        // What follows the device's number in the scenario: "handle 15" makes that query of device
        // 0 return code 15.
        const char* line;
        const char* call;
        // The error text for the code in the scenario line, as the exposition must show it.
        const char* text;
        // The query that would have come next for device 0. Its absence from the log shows that
        // the device was given up at the failure.
        const char* notAsked;
    };
    // The rows follow the order in which a device is queried: handle, name, UUID, PCI, memory,
    // then utilization. Each row's last entry is the query of the row after it, so a changed order
    // in the program means changing these too.
    static const DeviceFailure kFailures[] = {
        {"HandleFails", "handle 15", "nvmlDeviceGetHandleByIndex_v2", "GPU is lost",
         "nvmlDeviceGetName 0"},
        {"NameFails", "name 7", "nvmlDeviceGetName", "Insufficient Size", "nvmlDeviceGetUUID 0"},
        {"UuidFails", "uuid 2", "nvmlDeviceGetUUID", "Invalid Argument",
         "nvmlDeviceGetPciInfo_v2 0"},
        {"PciFails", "pci 999", "nvmlDeviceGetPciInfo_v2", "Unknown Error",
         "nvmlDeviceGetMemoryInfo 0"},
        {"MemoryFails", "memory 4", "nvmlDeviceGetMemoryInfo", "Insufficient Permissions",
         "nvmlDeviceGetUtilizationRates 0"},
    };
    for (const DeviceFailure& f : kFailures) {
        // The failing line comes after deviceLines(0), which has already given device 0 a good
        // name, bus and memory, so the later line must be the one that counts. Device 0 also has
        // the process kGone2; as the device is left out, that name must not be asked for. Device 1
        // must be collected in full, with its process.
        r.push_back(Row{f.name,
                        deviceLines(0)
                            .add(deviceLines(1))
                            .device(0, f.line)
                            .device(0, "compute-process", kGone2, 1)
                            .device(1, "compute-process", kGone, 5),
                        failed({{f.call, f.text, 0U}}, {gpu(1, {process(kGone, "", 5)})}),
                        1,
                        {"nvmlDeviceGetComputeRunningProcesses_v2 1", "nvmlShutdown"},
                        {f.notAsked, "nvmlSystemGetProcessName " + pid(kGone2)}});
    }
    // The failure comes after a device that went well: device 0 stays in the output, but the exit
    // status is still 1.
    r.push_back(Row{"LastDeviceFails", deviceLines(0).add(deviceLines(1)).device(1, "handle", 15),
                    failed({{"nvmlDeviceGetHandleByIndex_v2", "GPU is lost", 1U}}, {gpu(0)}), 1});
    return r;
}

class Metrics : public testing::TestWithParam<Row> {};

TEST_P(Metrics, CollectsAndExits) {
    const Row& row = GetParam();
    // No arguments, so the metrics go to standard output.
    const MetricsRun run = runMetrics(row.name, {}, row.scenario);
    const ChildResult& result = run.result;
    // "\n" line ends on every platform: standard output is in binary mode.
    EXPECT_EQ(masked(result.out, run.before, run.after), exposition(row.expected));
    // Holds for failed collections too: NVML's errors are told in the metrics, not on standard
    // error.
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitCode, row.exitCode) << result.ending;
    for (const auto& call : row.logHas) {
        EXPECT_NE(run.log.find(call), std::string::npos) << "no call " << call << " in\n"
                                                         << run.log;
    }
    for (const auto& call : row.logHasNot) {
        EXPECT_EQ(run.log.find(call), std::string::npos) << "call " << call << " in\n" << run.log;
    }
    expectEachNameAskedOnce(run.log);
}

// The rows are named by their first member instead of by number, so one can be picked with a
// filter such as Rows/Metrics.InitFails.
INSTANTIATE_TEST_SUITE_P(Rows, Metrics, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row>& info) { return info.param.name; });

// The program's own process, known to the OS: its session and image name.
TEST(MetricsOwnProcess, TakesSessionAndNameFromTheOs) {
    // "self" puts the program's own pid in the compute list, and "na" gives it no memory figure.
    const MetricsRun run = runMetrics("OwnProcess", {}, "device 0 compute-process self na\n");
    ASSERT_EQ(run.result.exitCode, 0) << run.result.ending << "\n" << run.result.err;
    // Ends at the opening quote of the user, whose value is not checked here. The session is that
    // of the test process, which the program it starts shares.
    const std::string prefix = "korvane_process_info{gpu=\"0\",uuid=\"GPU-00000000-0000-0000-"
                               "0000-000000000000\",pid=\"" +
                               std::to_string(run.result.pid) + "\",session=\"" +
                               std::to_string(currentSessionId()) + "\",user=\"";
    const std::size_t at = run.result.out.find(prefix);
    ASSERT_NE(at, std::string::npos) << prefix << "\nnot in\n" << run.result.out;
    // Begins with the user's name, then the rest of the labels. The search for the name's label
    // starts here so that it finds the one on this line of the output.
    const std::string rest = run.result.out.substr(at + prefix.size());
    const std::string key = "\",name=\"";
    const std::size_t nameAt = rest.find(key);
    ASSERT_NE(nameAt, std::string::npos) << rest;
    // The length is the place of the closing quote less the start of the value. With rest as
    // me",name="abc"} 1 the key is at 2 and 8 long, the value starts at 10, its quote is at 13,
    // and 13 - 2 - 8 leaves 3.
    const std::string name =
        rest.substr(nameAt + key.size(), rest.find('"', nameAt + key.size()) - nameAt - key.size());
    // Linux gives the kernel's short name (at most 15 bytes), Windows the image name.
    const std::string image = fs::path(METRICS_PROGRAM).filename().string();
    // substr gives the whole name where it is shorter than 15, so the second comparison changes
    // nothing for a short name.
    EXPECT_TRUE(name == image || name == image.substr(0, 15)) << name;
}

// --- The command line ---

struct CommandRow {
    const char* name;
    std::vector<std::string> args;
    // An empty text here or in err is stricter than a prefix: the test then wants that stream to
    // be empty.
    std::string out; // prefix of standard output
    std::string err; // prefix of standard error
    int exitCode;
};

void PrintTo(const CommandRow& row, std::ostream* os) {
    *os << row.name;
}

// Only the first line of the usage text. The outputs are compared as prefixes, so lines after it
// may change without touching these rows. It must stay defined before kCommandRows, which copies
// it when the program starts.
const std::string kUsage =
    "Usage: korvane-metrics [--textfile PATH [--textfile.interval DURATION]]\n";

// The first argument decides the message: anything after --help or --version is "too many
// arguments", while an extra word after --textfile's path is an unknown argument. Faulty command
// lines end with 2, which keeps them apart from the 1 of a failed collection.
const std::vector<CommandRow> kCommandRows = {
    {"Help", {"--help"}, kUsage, "", 0},
    {"Version", {"--version"}, "korvane-metrics " METRICS_VERSION "\n", "", 0},
    {"Unknown", {"--bogus"}, "", "korvane-metrics: unknown argument: --bogus\n" + kUsage, 2},
    {"KorvanesWide", {"wide"}, "", "korvane-metrics: unknown argument: wide\n" + kUsage, 2},
    {"ShortHelp", {"-h"}, kUsage, "", 0},
    {"Empty", {""}, "", "korvane-metrics: unknown argument: \n" + kUsage, 2},
    {"TextfileWithoutPath",
     {"--textfile"},
     "",
     "korvane-metrics: --textfile needs a path\n" + kUsage,
     2},
    {"TextfileEmptyPath",
     {"--textfile", ""},
     "",
     "korvane-metrics: --textfile needs a path\n" + kUsage,
     2},
    {"TextfileTwoPaths",
     {"--textfile", "a", "b"},
     "",
     "korvane-metrics: unknown argument: b\n" + kUsage,
     2},
    {"HelpWithMore", {"--help", "x"}, "", "korvane-metrics: too many arguments\n" + kUsage, 2},
    {"VersionTwice",
     {"--version", "--version"},
     "",
     "korvane-metrics: too many arguments\n" + kUsage,
     2},
    {"TextfileSecond",
     {"--version", "--textfile"},
     "",
     "korvane-metrics: too many arguments\n" + kUsage,
     2},
};

class CommandLine : public testing::TestWithParam<CommandRow> {};

// None of these asks NVML anything.
TEST_P(CommandLine, AnswersWithoutNvml) {
    const CommandRow& row = GetParam();
    const MetricsRun run = runMetrics(std::string("Command") + row.name, row.args, "");
    // substr stops at the end of a shorter output, so a cut-off text compares unequal instead of
    // throwing.
    EXPECT_EQ(run.result.out.substr(0, row.out.size()), row.out) << run.result.out;
    // Human messages on standard error keep the platform's line ends.
    const std::string err = withPlatformLineEnds(row.err);
    EXPECT_EQ(run.result.err.substr(0, err.size()), err) << run.result.err;
    // Catches what the prefix comparison lets through: with an empty expected text any output
    // would match.
    EXPECT_EQ(row.out.empty(), run.result.out.empty()) << run.result.out;
    EXPECT_EQ(row.err.empty(), run.result.err.empty()) << run.result.err;
    EXPECT_EQ(run.result.exitCode, row.exitCode) << run.result.ending;
    EXPECT_EQ(run.log, "");
}

INSTANTIATE_TEST_SUITE_P(Rows, CommandLine, testing::ValuesIn(kCommandRows),
                         [](const testing::TestParamInfo<CommandRow>& info) {
                             return info.param.name;
                         });

// --- --textfile ---

TEST(MetricsTextfile, ReplacesAnExistingFile) {
    const fs::path folder = freshFolder("replaces");
    const fs::path file = folder / "korvane.prom";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // program starts.
    std::ofstream(file, std::ios::binary) << "old\n";
    const MetricsRun run = runMetrics("Replaces", {"--textfile", file.string()},
                                      deviceLines(0).device(0, "compute-process", kGone, 4096));
    EXPECT_EQ(run.result.exitCode, 0) << run.result.ending;
    // With --textfile the metrics go to the file alone.
    EXPECT_EQ(run.result.out, "");
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(masked(readFile(file), run.before, run.after),
              exposition(collected({gpu(0, {process(kGone, "", 4096)})})));
    // The new text is written to a temporary file beside this one first; nothing of it may remain.
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"korvane.prom"});
}

// A path is taken as the user wrote it, also where it has characters that no
// ANSI code page holds (on Windows a best-fit look-alike would be another file).
TEST(MetricsTextfile, WritesAPathOfAnyCharacters) {
    const fs::path folder = freshFolder("unicode");
    // Written as escapes, so the name does not depend on the encoding of this source file.
    const std::u8string name = u8"\u03a9mega-\u65e5\u672c.prom";
    const fs::path file = folder / fs::path(name);
    // The argument is passed as UTF-8 bytes. file.string() would go through the ANSI code page on
    // Windows, which cannot hold this name.
    const std::u8string full = file.u8string();
    const MetricsRun run = runMetrics(
        "UnicodePath", {"--textfile", std::string(full.begin(), full.end())}, deviceLines(0));
    EXPECT_EQ(run.result.exitCode, 0) << run.result.ending << run.result.err;
    EXPECT_TRUE(fs::exists(file));
    // Exactly one entry: no look-alike name and no temporary file beside the real one.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

// The metrics of a failed collection are written too, and the exit status says so.
TEST(MetricsTextfile, WritesTheFailureOfNvml) {
    const fs::path folder = freshFolder("failure");
    const fs::path file = folder / "korvane.prom";
    const MetricsRun run = runMetrics("FailureToFile", {"--textfile", file.string()}, "init 9\n");
    // 1 and not 2: NVML failed, but the file could be written.
    EXPECT_EQ(run.result.exitCode, 1) << run.result.ending;
    EXPECT_EQ(run.result.out, "");
    EXPECT_EQ(masked(readFile(file), run.before, run.after),
              exposition(failed({{"nvmlInit_v2", "Driver Not Loaded", std::nullopt}})));
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"korvane.prom"});
}

// Temporary files that killed runs left are removed when the file is next
// written, once they are over ten minutes old; nothing else in the folder is
// touched.
TEST(MetricsTextfile, RemovesOnlyItsOwnStaleTemporaryFiles) {
    const fs::path folder = freshFolder("staleTemporaries");
    const fs::path file = folder / "korvane.prom";
    // One minute past the limit of ten, so these files count as stale by age.
    const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(11);
    // The names the program may remove: the full name of the written file, a dot, digits only,
    // then .tmp.
    const std::vector<std::string> stale = {"korvane.prom.12345.tmp", "korvane.prom.7.tmp"};
    // Each name breaks the pattern in one place: a letter among the digits, no digits, something
    // after .tmp, no .tmp, another file's name, a letter in front, or a dash for the dot.
    const std::vector<std::string> foreign = {"korvane.prom.12a45.tmp",   "korvane.prom..tmp",
                                              "korvane.prom.123.tmp.bak", "korvane.prom.123",
                                              "other.prom.123.tmp",       "xkorvane.prom.123.tmp",
                                              "korvane.prom.123.tmpx",    "korvane.prom-123.tmp"};
    // Both groups get the same old date, so only the name can decide which of them goes.
    for (const auto& names : {stale, foreign}) {
        for (const std::string& name : names) {
            std::ofstream(folder / name, std::ios::binary) << "left\n";
            // Has to come after the writing, which would set the time to now again.
            fs::last_write_time(folder / name, old);
        }
    }
    // A folder, however old (MinGW's library cannot date a folder: fresh there).
    fs::create_directory(folder / "korvane.prom.777.tmp");
    // With an error code the call reports a failure instead of throwing. The result is not looked
    // at, since the folder must stay whether it is old or new.
    std::error_code undated;
    fs::last_write_time(folder / "korvane.prom.777.tmp", old, undated);
    // The name fits the pattern but the file is new: it may belong to another run that is still
    // writing, so its age must save it.
    std::ofstream(folder / "korvane.prom.23456.tmp", std::ios::binary) << "being written\n";

    const MetricsRun run =
        runMetrics("StaleTemporaries", {"--textfile", file.string()}, deviceLines(0));
    EXPECT_EQ(run.result.exitCode, 0) << run.result.ending << "\n" << run.result.err;
    std::vector<std::string> kept = foreign;
    kept.insert(kept.end(), {"korvane.prom", "korvane.prom.777.tmp", "korvane.prom.23456.tmp"});
    // The list is compared in order with what namesIn() gives, so it has to be sorted after the
    // additions.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(namesIn(folder), kept);
    EXPECT_EQ(readFile(folder / "korvane.prom.23456.tmp"), "being written\n");
}

// A path that cannot be written: exit 2, a reason on standard error, the
// folder as it was (an old file untouched, no temporary file left), even when
// NVML failed as well.
TEST(MetricsTextfile, UnwritablePathsLeaveEverythingAsItWas) {
    struct Case {
        const char* name;
        const char* target;  // under the case's folder
        bool targetIsFolder; // an existing folder in the way: the rename fails
        std::string scenario;
    };
    const std::vector<Case> cases = {
        {"MissingFolder", "missing/korvane.prom", false, deviceLines(0)},
        {"FolderInTheWay", "korvane.prom", true, deviceLines(0)},
        {"FolderInTheWayAndNvmlFails", "korvane.prom", true, "init 9\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = freshFolder(std::string("unwritable") + c.name);
        std::ofstream(folder / "other.prom", std::ios::binary) << "kept\n";
        const fs::path target = folder / c.target;
        if (c.targetIsFolder) {
            fs::create_directories(target);
            // Something in the folder shows that it was neither emptied nor replaced by the file.
            std::ofstream(target / "inside", std::ios::binary) << "inside\n";
        }
        // Taken after the set-up and before the run, so that any name added or lost is the
        // program's doing. For MissingFolder it also shows that the missing folder is not created.
        const std::vector<std::string> before = namesIn(folder);
        const MetricsRun run = runMetrics(std::string("Unwritable") + c.name,
                                          {"--textfile", target.string()}, c.scenario);
        // 2 also where NVML failed, which alone would give 1: a file that could not be written
        // outweighs a failed collection.
        EXPECT_EQ(run.result.exitCode, 2) << run.result.ending;
        EXPECT_EQ(run.result.out, "");
        // Only the start is fixed, as the cases fail at different steps and the reason's wording
        // differs by platform. The next check wants the file named in it.
        EXPECT_EQ(run.result.err.rfind("korvane-metrics: cannot ", 0), 0U) << run.result.err;
        EXPECT_NE(run.result.err.find("korvane.prom"), std::string::npos) << run.result.err;
        EXPECT_EQ(namesIn(folder), before);
        EXPECT_EQ(readFile(folder / "other.prom"), "kept\n");
        if (c.targetIsFolder) {
            EXPECT_EQ(readFile(target / "inside"), "inside\n");
            // The temporary file must not have ended up within the folder that stood in the way.
            EXPECT_EQ(namesIn(target), std::vector<std::string>{"inside"});
        }
    }
}

} // namespace
