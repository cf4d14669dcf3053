// Every NVML call Korvane makes, failing with each status of a set, in both
// modes, end to end against the GPU stand-in. A row names only what the
// stand-in answers; the output, the exit status and the sequence of NVML
// calls it expects are derived from the failure rules by a model of the run.
#include "report_text.h"
#include "scenario.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// --- The machine the stand-in plays ---

struct Sample {
    std::string pid; // "self" is Korvane itself, the one process of the table
    std::uint64_t stamp;
    int sm, mem, enc, dec;
    std::string nvmlName;
};

struct Gpu {
    const char* name;
    const char* bus;
    std::uint64_t total, free, used;
    std::vector<Sample> samples;
};

// PIDs past Linux's pid_max and not multiples of 4, so that no OS process has them.
const std::vector<Gpu> kGpus = {
    {"Tesla T4",
     "0000:3B:00.0",
     16106127360,
     15728640000,
     377487360,
     {{"self", 99, 10, 25, 0, 1, "nvml-self"},
      {"99999999", 1700000000123456, 12, 50, 3, 4, "/usr/bin/python3"}}},
    {"A100",
     "0000:AF:00.0",
     8589934592,
     4294967296,
     4294967296,
     {{"99999998", 1700000000999999, 5, 6, 7, 8, "python3 train.py"}}},
    {"H100", "0000:C1:00.0", 85899345920, 85899345920, 0, {{"99999997", 3, 0, 100, 0, 0, "x"}}},
};

constexpr nvmlReturn_t kInvalidArgument = 2;
constexpr nvmlReturn_t kNoPermission = 4;
// The sizing query has no array to fill, so this status counts as success there, just as 0 does.
constexpr nvmlReturn_t kInsufficientSize = 7;

// --- What the stand-in answers ---

struct DeviceAnswers {
    nvmlReturn_t handle = 0;
    nvmlReturn_t name = 0;
    nvmlReturn_t pci = 0;
    nvmlReturn_t memory = 0;
    nvmlReturn_t sizing = kInsufficientSize;
    std::optional<unsigned> sizingCount; // default: the samples there are
    // Left empty, the query succeeds only if the sizing count covers every sample, and then claims
    // all of them. A value here overrides that check.
    std::optional<nvmlReturn_t> filling; // default: a driver's answer
    std::optional<unsigned> fillingCount;
    nvmlReturn_t processName = 0; // for every process of this device
};

struct Answers {
    nvmlReturn_t init = 0;
    nvmlReturn_t count = 0;
    std::optional<unsigned> deviceCount; // default: the devices there are
    nvmlReturn_t shutdown = 0;
    // Entry i answers for kGpus[i], so there can be no more entries than kGpus has, three.
    std::vector<DeviceAnswers> devices;
};

// The name becomes the GoogleTest parameter name and part of the name given to runAgainstStandIn,
// so it must be unique and hold only letters, digits or underscores.
struct Case {
    std::string name;
    Answers answers;
    bool wide;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

std::string scenarioOf(const Answers& a) {
    std::ostringstream s;
    s << "init " << a.init << "\nshutdown " << a.shutdown << "\ncount " << a.count;
    if (a.deviceCount) {
        s << " " << *a.deviceCount;
    }
    s << "\n";
    for (std::size_t i = 0; i < a.devices.size(); ++i) {
        const Gpu& g = kGpus[i];
        const DeviceAnswers& d = a.devices[i];
        const std::string dev = "device " + std::to_string(i) + " ";
        s << dev << "handle " << d.handle << "\n";
        s << dev << "name " << d.name << " \"" << g.name << "\"\n";
        s << dev << "pci " << d.pci << " \"" << g.bus << "\"\n";
        s << dev << "memory " << d.memory << " " << g.total << " " << g.free << " " << g.used
          << "\n";
        s << dev << "sizing " << d.sizing;
        if (d.sizingCount) {
            s << " " << *d.sizingCount;
        }
        s << "\n";
        if (d.filling) {
            s << dev << "filling " << *d.filling;
            if (d.fillingCount) {
                s << " " << *d.fillingCount;
            }
            s << "\n";
        }
        for (const Sample& p : g.samples) {
            s << dev << "sample " << p.pid << " " << p.stamp << " " << p.sm << " " << p.mem << " "
              << p.enc << " " << p.dec << "\n";
            // A process line carries no device index, so one device's name status stays its own
            // only because no PID occurs under two devices of kGpus.
            s << "process " << p.pid << " " << d.processName << " \"" << p.nvmlName << "\"\n";
        }
    }
    return s.str();
}

// --- The run, by the failure rules ---

struct Expected {
    std::string out; // {pid} {sid} {image} stand for Korvane's own process
    int exitCode = 0;
    std::vector<std::string> calls; // each call with its first arguments
};

std::string num(std::uint64_t v) {
    return std::to_string(v);
}

// The shift drops any part of a MiB: 16106127360 bytes give 15360, 15728640000 give 15000 and
// 377487360 give 360.
std::string memoryLines(const Gpu& g) {
    return "Device Total Memory\t: " + num(g.total >> 20) +
           " MiB\nDevice Free Memory\t: " + num(g.free >> 20) +
           " MiB\nDevice Used Memory\t: " + num(g.used >> 20) + " MiB\n\n";
}

// Walks the devices and adds output and calls to e_ side by side. That state is never reset, so a
// Model serves one run. It refers to the answers inside the Case, which must outlive it.
class Model {
  public:
    explicit Model(const Case& c) : answers_(c.answers), wide_(c.wide) {}

    Expected run() {
        call("nvmlInit_v2");
        if (answers_.init != 0) {
            e_.out += "Failed During Library Initialize : " + errorText(answers_.init) + "\n";
            // Returns without finish(), so no nvmlShutdown is expected after a failed
            // initialization.
            e_.exitCode = 1;
            return e_;
        }
        call("nvmlDeviceGetCount_v2");
        if (answers_.count != 0) {
            e_.out += "Failed while getting Device Count " + errorText(answers_.count) + "\n";
            return finish(false);
        }
        // Bounded by the claimed count, not by the devices there are. With 3 claimed of 2, index 2
        // fails in device() and the run exits with 1; with 0 claimed the walk is empty and the run
        // exits with 0.
        for (unsigned i = 0; i < deviceCount(); ++i) {
            if (!device(static_cast<int>(i))) {
                return finish(false);
            }
        }
        return finish(true);
    }

  private:
    void call(const std::string& c) { e_.calls.push_back(c); }

    unsigned deviceCount() const {
        return answers_.deviceCount.value_or(static_cast<unsigned>(answers_.devices.size()));
    }

    // Fetching the text is an NVML call too, so it is recorded here, which puts nvmlErrorString
    // right after the call that failed.
    std::string errorText(nvmlReturn_t status) {
        call("nvmlErrorString " + num(status));
        return standInErrorText(status);
    }

    // Records the query whether or not it fails; a failure also adds a line that starts like
    // "Error in getting Device name 1: ". The result is true only for status 0, so device() can
    // chain queries.
    bool deviceQuery(const char* query, int index, nvmlReturn_t status, const char* message) {
        call(std::string(query) + " " + num(index));
        if (status != 0) {
            e_.out += message + num(index) + ": " + errorText(status) + "\n";
        }
        return status == 0;
    }

    bool device(int index) {
        if (static_cast<std::size_t>(index) >= answers_.devices.size()) {
            // The stand-in has no device of that index to give.
            return deviceQuery("nvmlDeviceGetHandleByIndex_v2", index, kInvalidArgument,
                               "Error in getting Device Handle ");
        }
        const Gpu& g = kGpus[index];
        const DeviceAnswers& d = answers_.devices[index];
        // The chain stops at the first failure, so later queries are neither recorded nor
        // reported: if the name of device 0 fails, no nvmlDeviceGetPciInfo_v2 is expected.
        if (!deviceQuery("nvmlDeviceGetHandleByIndex_v2", index, d.handle,
                         "Error in getting Device Handle ") ||
            !deviceQuery("nvmlDeviceGetName", index, d.name, "Error in getting Device name ") ||
            !deviceQuery("nvmlDeviceGetPciInfo_v2", index, d.pci,
                         "Failed to get pci info for device ")) {
            return false;
        }
        // Added after all three queries, so a PCI failure prints no identity, whereas a memory
        // failure below leaves it in the output.
        e_.out += identity(index, g.name, g.bus);
        if (!deviceQuery("nvmlDeviceGetMemoryInfo", index, d.memory,
                         "Error When fetching Memory of Device ")) {
            return false;
        }
        e_.out += memoryLines(g);
        processes(index);
        return true;
    }

    // The count line, the entries and the closing line; never fails the run.
    void processes(int index) {
        const Gpu& g = kGpus[index];
        const DeviceAnswers& d = answers_.devices[index];
        const auto available = static_cast<unsigned>(g.samples.size());
        // Each way out of this method ends with this text, so the device's block is closed even
        // when a process query fails.
        const std::string closing = wide_ ? "\n\n" : endOf(index);

        call("nvmlDeviceGetProcessUtilization " + num(index) + " null");
        const unsigned offered = d.sizingCount.value_or(available);
        // Comes before the status is judged, so a failing sizing query shows it too. The second
        // number is the claimed count of devices: device 0 of two healthy ones gives "2 2".
        e_.out += num(offered) + " " + num(deviceCount()) + "\n";
        if (d.sizing != 0 && d.sizing != kInsufficientSize) {
            // The status goes out as a bare number, so no nvmlErrorString call is expected.
            e_.out += "\nGetting process Details failed: " + num(d.sizing) + "\n\n" + closing;
            return;
        }

        // The stand-in's answer to an array of `offered` records.
        call("nvmlDeviceGetProcessUtilization " + num(index) + " array");
        bool filled = false;
        unsigned claimed = 0;
        // With 2 samples, an offer of 1 fails and an offer of 3 succeeds with 2 claimed. An offer
        // of 0 still makes the call and fails the same way.
        if (!d.filling) {
            filled = offered >= available;
            claimed = available;
        } else if (*d.filling == 0) {
            filled = true;
            claimed = d.fillingCount.value_or(std::min(offered, available));
        }
        if (!filled) {
            e_.out += closing;
            return;
        }

        if (!wide_) {
            e_.out += "The Process Details: \n";
        }
        // Never more records than the array holds, whatever NVML claims.
        const unsigned shown = std::min(claimed, offered);
        // The index must stay within g.samples as well. It does because no row sets sizingCount
        // and fillingCount together: 500 claimed with 2 offered shows 2.
        for (unsigned k = 0; k < shown; ++k) {
            const Sample& p = g.samples[k];
            const bool self = p.pid == "self";
            const std::string pid = self ? "{pid}" : p.pid;
            call("nvmlSystemGetProcessName " + pid);
            if (d.processName != 0 && d.processName != kNoPermission) {
                // The name call is already recorded, but the entry is dropped without a message
                // and the next record follows.
                continue;
            }
            const std::string session = self ? "{sid}" : "-1";
            // NVML's name wins when there is one. Under kNoPermission the name falls back to the
            // process's own image, or to "-none-" for a PID that no process has.
            const std::string name = d.processName == 0 ? p.nvmlName : self ? "{image}" : "-none-";
            // Multiplying before dividing keeps the percentage from being lost to integer
            // division. 25 percent of 16106127360 bytes is 4026531840, shown as 3840; 6 percent of
            // 8589934592 is 515396075, shown as 491.
            const std::string mib =
                num(((static_cast<std::uint64_t>(p.mem) * g.total) / 100) >> 20);
            e_.out += wide_
                          ? wideEntry(pid, session, name, p.mem, mib, p.sm, p.enc, p.dec)
                          : entry(pid, session, name, p.mem, mib, p.sm, p.enc, p.dec, num(p.stamp));
        }
        e_.out += closing;
    }

    // Every path after a successful nvmlInit_v2 ends here. The walk decides the wording and the
    // exit status; a failing shutdown adds its message but leaves a completed walk at 0.
    Expected finish(bool walkCompleted) {
        call("nvmlShutdown");
        if (answers_.shutdown != 0) {
            e_.out += walkCompleted ? "Failed During ShutDown: " : "Error During ShutDown: ";
            e_.out += errorText(answers_.shutdown) + "\n";
        }
        e_.exitCode = walkCompleted ? 0 : 1;
        return e_;
    }

    const Answers& answers_;
    bool wide_;
    Expected e_;
};

// The calls of the stand-in's log, each cut to its name and the arguments
// that say which call it was (not the sizes and the time stamp).
std::vector<std::string> callsOf(const std::string& log) {
    std::vector<std::string> calls;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string name;
        words >> name;
        // The index plus "null" or "array" tells the sizing query from the filling one. Elsewhere
        // the one argument kept is a device index, a PID or a status. This must match the strings
        // Model records.
        const std::size_t kept =
            name == "nvmlInit_v2" || name == "nvmlShutdown" || name == "nvmlDeviceGetCount_v2" ? 0
            : name == "nvmlDeviceGetProcessUtilization"                                        ? 2
                                                                                               : 1;
        std::string word;
        for (std::size_t k = 0; k < kept && words >> word; ++k) {
            name += " " + word;
        }
        calls.push_back(name);
    }
    return calls;
}

// --- The rows ---

enum class Call { Init, Count, Handle, Name, Pci, Memory, Sizing, Filling, ProcessName, Shutdown };

struct CallInfo {
    Call call;
    const char* name;
    bool perDevice;
};

// singleFailures() builds its rows from this table, so a new Call needs an entry here as well as a
// case in fail().
constexpr CallInfo kCalls[] = {
    {Call::Init, "Init", false},
    {Call::Count, "Count", false},
    {Call::Handle, "Handle", true},
    {Call::Name, "Name", true},
    {Call::Pci, "Pci", true},
    {Call::Memory, "Memory", true},
    {Call::Sizing, "Sizing", true},
    {Call::Filling, "Filling", true},
    {Call::ProcessName, "ProcessName", true},
    {Call::Shutdown, "Shutdown", false},
};

std::string nameOf(Call call) {
    for (const CallInfo& c : kCalls) {
        if (c.call == call) {
            return c.name;
        }
    }
    return "?";
}

// The set includes kNoPermission and kInsufficientSize, so the ProcessName and Sizing rows also
// cover the statuses that are tolerated there: "Sizing0Fails7" expects the same run as "Healthy".
constexpr nvmlReturn_t kStatuses[] = {1, 2, 3, 4, 6, 7, 9, 999};
constexpr nvmlReturn_t kGpuIsLost = 15;

Answers healthy(std::size_t devices) {
    Answers a;
    a.devices.resize(devices);
    return a;
}

// The reference is taken for any call, so device must be a valid index even for Init, Count and
// Shutdown, which otherwise ignore it.
void fail(Answers& a, Call call, std::size_t device, nvmlReturn_t status) {
    DeviceAnswers& d = a.devices[device];
    switch (call) {
    case Call::Init:
        a.init = status;
        break;
    case Call::Count:
        a.count = status;
        break;
    case Call::Shutdown:
        a.shutdown = status;
        break;
    case Call::Handle:
        d.handle = status;
        break;
    case Call::Name:
        d.name = status;
        break;
    case Call::Pci:
        d.pci = status;
        break;
    case Call::Memory:
        d.memory = status;
        break;
    case Call::Sizing:
        d.sizing = status;
        break;
    case Call::Filling:
        d.filling = status;
        break;
    case Call::ProcessName:
        d.processName = status;
        break;
    }
}

// Each family of rows: a name and what the stand-in answers.
using Machines = std::vector<std::pair<std::string, Answers>>;

// One call failing, on the first or the second of two devices.
Machines singleFailures() {
    Machines rows{{"Healthy", healthy(2)}};
    for (const CallInfo& c : kCalls) {
        for (const nvmlReturn_t s : kStatuses) {
            // A call tied to no device gets one row per status, the others two, such as
            // "Name0Fails4" and "Name1Fails4". With "Healthy" that makes 137 rows.
            for (std::size_t device = 0; device < (c.perDevice ? 2U : 1U); ++device) {
                Answers a = healthy(2);
                fail(a, c.call, device, s);
                rows.emplace_back(
                    std::string(c.name) + (c.perDevice ? num(device) : "") + "Fails" + num(s), a);
            }
        }
    }
    return rows;
}

// Shutdown failing after a run that failed before or in the walk.
Machines shutdownAfterFailure() {
    Machines rows;
    for (const nvmlReturn_t s : kStatuses) {
        Answers a = healthy(2);
        a.shutdown = s;
        a.count = 999;
        rows.emplace_back("ShutdownFails" + num(s) + "AfterCountFails", a);
        // The same answers are reused, so the count failure must be cleared or the run would end
        // before the memory query of device 1.
        a.count = 0;
        a.devices[1].memory = 2;
        rows.emplace_back("ShutdownFails" + num(s) + "AfterMemory1Fails", a);
    }
    return rows;
}

// Counts that are not what there is: of devices, of the samples offered by
// the sizing query (so the count changes before the filling query), of the
// records the filling query claims.
Machines countsThatDiffer() {
    Machines rows;
    for (const unsigned count : {0U, 1U, 3U}) {
        Answers a = healthy(2);
        a.deviceCount = count;
        rows.emplace_back("CountClaims" + num(count) + "Of2", a);
    }
    for (const nvmlReturn_t s : {nvmlReturn_t{0}, kInsufficientSize}) {
        // 0 and 1 are too few for the two samples, so the filling query fails; 2 fits exactly, and
        // 3 gives an array larger than the records claimed.
        for (const unsigned offered : {0U, 1U, 2U, 3U}) {
            Answers a = healthy(2);
            a.devices[0].sizing = s;
            a.devices[0].sizingCount = offered;
            rows.emplace_back("Sizing" + num(s) + "Offers" + num(offered) + "Of2", a);
        }
    }
    for (const unsigned claimed : {0U, 1U, 500U}) {
        Answers a = healthy(2);
        a.devices[0].filling = 0;
        a.devices[0].fillingCount = claimed;
        rows.emplace_back("FillingClaims" + num(claimed) + "Of2", a);
    }
    return rows;
}

// Device 1 of 3 gone in the middle of the walk: every query of it from one
// stage on answers "GPU is lost".
Machines deviceGoneMidWalk() {
    Machines rows;
    const Call stages[] = {Call::Handle, Call::Name,   Call::Pci,
                           Call::Memory, Call::Sizing, Call::Filling};
    for (std::size_t from = 0; from < std::size(stages); ++from) {
        Answers a = healthy(3);
        // Stages before the first lost one still succeed. A loss at handle, name, PCI or memory
        // ends the walk with exit status 1; at sizing or filling the walk goes on to device 2 and
        // exits with 0.
        for (std::size_t k = from; k < std::size(stages); ++k) {
            fail(a, stages[k], 1, kGpuIsLost);
        }
        rows.emplace_back("Device1Of3GoneFrom" + nameOf(stages[from]), a);
    }
    return rows;
}

// Every family in both modes.
std::vector<Case> cases() {
    std::vector<Case> rows;
    for (const auto& family :
         {singleFailures(), shutdownAfterFailure(), countsThatDiffer(), deviceGoneMidWalk()}) {
        for (const bool wide : {false, true}) {
            for (const auto& [name, answers] : family) {
                rows.push_back(Case{name + (wide ? "Wide" : "Standard"), answers, wide});
            }
        }
    }
    return rows;
}

class FaultMatrix : public testing::TestWithParam<Case> {};

TEST_P(FaultMatrix, FollowsTheFailureRules) {
    const Case& c = GetParam();
    const Expected expected = Model(c).run();
    const StandInRun run = runAgainstStandIn(
        "fault-" + c.name, c.wide ? std::vector<std::string>{"wide"} : std::vector<std::string>{},
        scenarioOf(c.answers));
    // Korvane's own PID is known only once it has started, so the placeholders are filled from the
    // finished run, here and in the calls below.
    EXPECT_EQ(run.result.out, withPlatformLineEnds(withOwnProcess(expected.out, run.result)));
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(run.result.exitCode, expected.exitCode) << run.result.ending;
    std::vector<std::string> calls;
    for (const std::string& call : expected.calls) {
        calls.push_back(withOwnProcess(call, run.result));
    }
    // Compares whole sequences, so an extra, missing or reordered call fails the row.
    EXPECT_EQ(callsOf(run.log), calls) << "NVML's log:\n" << run.log;
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

} // namespace
