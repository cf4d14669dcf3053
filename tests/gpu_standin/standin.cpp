// The GPU stand-in: a library exporting the NVML calls Korvane and
// korvane-metrics make, which answers from a scenario file instead of a
// driver. The file's path comes from NVML_STANDIN_SCENARIO; with
// NVML_STANDIN_LOG set, every call is appended to that file with its
// arguments. See scenario.h for the file's lines.
#include "nvml.h"
#include "r470_lacks.h"
#include "scenario.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// The stand-in's clock, started by the first call into the library: before
// the scenario is read, so that reading a large one takes no time off it.
// A test in the library's own process may set it instead (standInSetClock).
struct Clock {
    // Taken from the steady clock, so that elapsed time does not jump or run backwards when the
    // machine's wall clock is adjusted during a run.
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::uint64_t epochAtStart =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    // While this holds a value, nowMs() answers it unchanged, and nvmlEventSetWait_v2 looks again
    // at short intervals instead of sleeping until an event is due.
    std::optional<std::uint64_t> setMs; // the time set by a test, if any
};

// A function-local static is built once, even when several threads make the first call together.
// Both logCall() and scenario() come through here before they do anything else.
Clock& startedClock() {
    static Clock clock;
    return clock;
}

// Every scenario read, kept for the handles given out, which point into
// them.
std::vector<std::unique_ptr<const Scenario>>& keptScenarios() {
    // Each scenario sits behind its own unique_ptr, so when the vector grows the pointers move and
    // the scenarios do not. Handles are plain addresses of devices and MIG devices inside them,
    // and nothing is erased here, so those addresses stay valid after a reload.
    static std::vector<std::unique_ptr<const Scenario>> kept;
    return kept;
}

// The scenario in force: read from NVML_STANDIN_SCENARIO at the first call,
// replaced by standInReload.
const Scenario*& currentScenario() {
    // The lambda runs once, at the first call. The pointer itself is returned by reference, so
    // that standInReload() can put another scenario in force by assigning to it.
    static const Scenario* current = [] {
        keptScenarios().push_back(
            std::make_unique<const Scenario>(loadScenario(std::getenv("NVML_STANDIN_SCENARIO"))));
        return keptScenarios().back().get();
    }();
    return current;
}

const Scenario& scenario() {
    (void)startedClock();
    // The reference stays valid after a later reload, because keptScenarios() still owns the
    // scenario it names.
    return *currentScenario();
}

// Now on the stand-in's clock, in milliseconds.
std::uint64_t nowMs() {
    using namespace std::chrono;
    const Clock& clock = startedClock();
    // A time set by a test is the whole answer: neither clockOffset nor the elapsed time is added
    // to it.
    if (clock.setMs) {
        return *clock.setMs;
    }
    const auto elapsed = duration_cast<milliseconds>(steady_clock::now() - clock.start).count();
    // The clock starts at clockOffset rather than 0. With a clockOffset of 5000, a call 250 ms
    // after the start reads 5250.
    return scenario().clockOffset + static_cast<std::uint64_t>(elapsed);
}

// The epoch time stamp, in microseconds, of 0 on the stand-in's clock.
std::uint64_t epochAtZero() {
    return startedClock().epochAtStart - scenario().clockOffset * 1000;
}

std::FILE* logFile() {
    // Opened once, at the first logged call, and kept open. Append mode lets several processes or
    // runs add to the same file. The result is null both when the variable is unset and when the
    // file cannot be opened, and logCall() then writes nothing.
    static std::FILE* const log = [] {
        const char* path = std::getenv("NVML_STANDIN_LOG");
        return path != nullptr ? std::fopen(path, "a") : nullptr;
    }();
    return log;
}

void appendPart(std::string& line, const char* part) {
    line += part;
}
void appendPart(std::string& line, const std::string& part) {
    line += part;
}
// Narrower integers, such as an index, a length or a status, widen to this overload, so they all
// come out in decimal without an overload of their own.
void appendPart(std::string& line, unsigned long long part) {
    line += std::to_string(part);
}

// The calls of each function so far, for NVML_STANDIN_COUNTS: written at
// every nvmlShutdown and when the library is unloaded.
class CallCounts {
  public:
    // A copy would carry its own counts and, when destroyed, write them over the same file.
    CallCounts(const CallCounts&) = delete;
    CallCounts& operator=(const CallCounts&) = delete;
    // Without the variable path_ stays empty, which turns count() and write() into no-ops. The
    // path is copied, so a later change of the environment does not matter.
    CallCounts() {
        if (const char* path = std::getenv("NVML_STANDIN_COUNTS")) {
            path_ = path;
        }
    }
    // Catches the calls made after the last nvmlShutdown, and those of a program that never calls
    // it.
    ~CallCounts() { write(); }

    // Counts the call whose log line begins with first: the name up to a blank.
    void count(const char* first) {
        // path_ does not change after construction, so it can be read before the lock is taken.
        if (path_.empty()) {
            return;
        }
        // Some callers pass the name with a trailing blank and some without. strcspn stops at the
        // blank or at the end of the text, so "nvmlDeviceGetUUID " and "nvmlDeviceGetUUID" both
        // count under the same 17 letters.
        const std::size_t length = std::strcspn(first, " ");
        const std::lock_guard<std::mutex> held(lock_);
        ++counts_[std::string(first, length)];
    }

    // Rewrites the whole file with the totals so far. The counts are not reset, so each write
    // replaces the previous one with figures at least as high, and the last one holds the full
    // run.
    void write() {
        if (path_.empty()) {
            return;
        }
        // Held until the file is closed, so that a call counted on another thread cannot change
        // the map during the loop and two writes cannot overlap.
        const std::lock_guard<std::mutex> held(lock_);
        std::string text;
        for (const auto& [name, n] : counts_) {
            text += name + " " + std::to_string(n) + "\n";
        }
        // The counts are for reading after the run; a failed write leaves none.
        if (std::FILE* out = std::fopen(path_.c_str(), "w")) {
            (void)std::fputs(text.c_str(), out);
            (void)std::fclose(out);
        }
    }

  private:
    std::string path_;
    std::mutex lock_;
    // An ordered map, so the file lists the functions by name and two runs can be compared line by
    // line.
    std::map<std::string, unsigned long long> counts_;
};

CallCounts& callCounts() {
    static CallCounts counts;
    return counts;
}

// Appends one line to the call log; without a log it builds nothing.
// Every call begins here, so the first one starts the clock.
template <typename First, typename... Parts>
void logCall(const First& first, const Parts&... parts) {
    (void)startedClock();
    // Comes before the log check because the counts go to a file of their own and are kept without
    // a log. The first part must therefore be a C string that begins with the function's name.
    callCounts().count(first);
    std::FILE* const log = logFile();
    if (log == nullptr) {
        return;
    }
    // The line is built in full and handed over in one fputs, so calls from several threads do not
    // mix their parts within a line. The flush after it keeps the lines written so far if the
    // program later crashes.
    std::string line;
    appendPart(line, first);
    (appendPart(line, parts), ...);
    line.push_back('\n');
    // The log is for reading after the run; a failed write only shortens it.
    (void)std::fputs(line.c_str(), log);
    (void)std::fflush(log);
}

// The open session: the time of its nvmlInit_v2, or kEndOfTime for none.
std::atomic<std::uint64_t> sessionBegan{kEndOfTime};

bool initialised() {
    // kEndOfTime marks "no session" rather than 0, because 0 is a time at which a session can
    // begin.
    return sessionBegan.load() != kEndOfTime;
}

constexpr nvmlReturn_t kUninitialized = 1;
constexpr nvmlReturn_t kInvalidArgument = 2;

// What a call past nvmlInit_v2 answers before looking at its arguments: the
// outage's status, or 1 outside a session, or 0.
nvmlReturn_t sessionStatus() {
    // The order in this function decides the answer: first the hang, then the outage, then the
    // session. The tests for empty lists spare a plain scenario the clock reading.
    if (!scenario().hangs.empty()) {
        // The wait is computed once, from the clock at this call, and slept in real time. The
        // outage check below reads the clock again, so it sees the time after the hang.
        if (const std::uint64_t wait = hangWait(scenario(), nowMs()); wait > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        }
    }
    // Comes before the session check, so a call during an outage gets the outage's status even
    // when no session is open. The session's start goes along, or nothing when there is none.
    if (!scenario().outages.empty()) {
        const std::uint64_t began = sessionBegan.load();
        const nvmlReturn_t status =
            outageStatus(scenario(), nowMs(),
                         began != kEndOfTime ? std::optional<std::uint64_t>(began) : std::nullopt);
        if (status != NVML_SUCCESS) {
            return status;
        }
    }
    return initialised() ? NVML_SUCCESS : kUninitialized;
}

// The same, then 2 for a handle this library never gave, 15 once the device is lost.
nvmlReturn_t deviceStatus(const StandInDevice* d) {
    // The session's status wins over a bad handle: outside a session an unknown handle is answered
    // 1, not 2.
    const nvmlReturn_t status = sessionStatus();
    if (status != NVML_SUCCESS) {
        return status;
    }
    // This check is why callers pass deviceOf()'s result on untested. They may use the pointer
    // once this function has returned NVML_SUCCESS, and not before.
    if (d == nullptr) {
        return kInvalidArgument;
    }
    // The clock is read just for devices that can be lost or absent at some time; for the others
    // no time-dependent answer is possible.
    return d->lostFrom != kEndOfTime || !d->absent.empty() ? lostStatus(*d, nowMs()) : NVML_SUCCESS;
}

// The device a handle stands for, or null for a handle this library never gave.
const StandInDevice* deviceOf(nvmlDevice_t handle, std::string& label) {
    // The handle is compared with the address of each device and is not dereferenced, so arbitrary
    // values can be passed in. A MIG handle, or one from a scenario that is no longer in force,
    // matches nothing here.
    const auto& devices = scenario().devices;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (reinterpret_cast<nvmlDevice_t>(const_cast<StandInDevice*>(&devices[i])) == handle) {
            // The label is the device's index in the scenario, which the log line then shows in
            // place of an address.
            label = std::to_string(i);
            return &devices[i];
        }
    }
    // The call is still logged with this label before deviceStatus() turns the null device down.
    label.assign(1, '?');
    return nullptr;
}

// The MIG device a handle stands for, with its GPU; none for another handle.
struct MigOf {
    // migOf() sets both pointers together, so a caller that has a MigOf need not test either of
    // them.
    const StandInDevice* device = nullptr;
    const StandInMig* mig = nullptr;
};

// Calls that take both kinds of handle ask this first and go on to deviceOf() when it gives
// nothing. It looks at addresses alone: a MIG device that has left its slot is still found, and
// migStatus() judges the time.
std::optional<MigOf> migOf(nvmlDevice_t handle) {
    for (const StandInDevice& d : scenario().devices) {
        for (const StandInMig& m : d.mig) {
            if (reinterpret_cast<nvmlDevice_t>(const_cast<StandInMig*>(&m)) == handle) {
                return MigOf{&d, &m};
            }
        }
    }
    return std::nullopt;
}

// Gives a label such as "0/2", which the log's reader can tell from the bare index of a whole GPU.
std::string migLabel(const StandInMig& m) {
    return std::to_string(m.device) + "/" + std::to_string(m.slot);
}

// A call on a MIG handle: the session's and the GPU's status, then 2 once
// the MIG device is gone from its slot.
nvmlReturn_t migStatus(const MigOf& m) {
    // The GPU comes first, so a call on a MIG device of a lost GPU is answered with the loss and
    // not with 2.
    if (const nvmlReturn_t status = deviceStatus(m.device); status != NVML_SUCCESS) {
        return status;
    }
    return m.mig->holds(nowMs()) ? NVML_SUCCESS : kInvalidArgument;
}

// A GPM sample: of which GPU and GPU instance, and when it was taken.
struct StandInGpmSample {
    // nvmlGpmMetricsGet compares the GPU and the instance of two samples and refuses a pair that
    // does not match.
    const StandInDevice* device = nullptr;
    unsigned int gpuInstance = 0;
    // Empty in a freshly allocated sample, until nvmlGpmMigSampleGet fills it. That is how
    // nvmlGpmMetricsGet tells an unused sample from one taken at 0 ms.
    std::optional<std::uint64_t> takenMs;
};

// Copies text like the driver does: up to the buffer's length, with a
// terminator only when there is room for one.
void copyText(const std::string& text, char* buffer, unsigned int length) {
    // A text of 5 letters in a buffer of 8 gets its terminator at position 5; in a buffer of 5 it
    // fills all the bytes and gets none. Callers that promise a terminated text check the length
    // first.
    const std::size_t n = text.size() < length ? text.size() : length;
    std::memcpy(buffer, text.data(), n);
    if (n < length) {
        buffer[n] = '\0';
    }
}

// Calls are counted per device and list; the stand-in serves one program
// run (or one scenario of a test, see standInReload).
std::mutex listCallsLock;
// Keyed by the list's address, so the compute and graphics lists of one device are counted apart.
// The keys point into the scenario in force, which is why a reload clears the map.
std::map<const ProcessList*, unsigned int> listCalls;

// A running-process list of a MIG device: its processes in the compute
// list, with its instance IDs; the graphics list empty.
nvmlReturn_t migRunningProcesses(const char* call, bool compute, const MigOf& m,
                                 unsigned int* infoCount, nvmlProcessInfo_v2_t* infos) {
    // Without a count there is nothing to log or to write to, so the line says "none" and the
    // answer is 2 before the session is even looked at.
    if (infoCount == nullptr) {
        logCall(call, migLabel(*m.mig), (infos != nullptr ? " array" : " null"), " none");
        return kInvalidArgument;
    }
    logCall(call, migLabel(*m.mig), (infos != nullptr ? " array " : " null "), *infoCount);
    if (const nvmlReturn_t status = migStatus(m); status != NVML_SUCCESS) {
        return status;
    }
    // For a graphics call the entries stay empty, so it succeeds with a count of 0 once the MIG
    // device's status is good.
    const std::vector<TimedEntry> entries =
        compute ? migEntries(*m.device, *m.mig, nowMs()) : std::vector<TimedEntry>{};
    const auto size = static_cast<unsigned int>(entries.size());
    // *infoCount is the array's length on the way in and the number of entries on the way out, so
    // the length must be saved before it is overwritten. With room for 2 and 3 entries, the caller
    // gets 7 and the count 3.
    const unsigned int capacity = *infoCount;
    *infoCount = size;
    // Tested before the array is, so an empty list is a success even with a null array.
    if (size == 0) {
        return NVML_SUCCESS;
    }
    if (infos == nullptr || capacity < size) {
        return NVML_ERROR_INSUFFICIENT_SIZE;
    }
    for (const TimedEntry& e : entries) {
        *infos++ = nvmlProcessInfo_v2_t{e.pid, e.used, m.mig->gpuInstance, m.mig->computeInstance};
    }
    return NVML_SUCCESS;
}

// One running-process list call, answered like a driver: the list as it is
// at this call (it may have grown since the last one), or 7 and the size it
// needs when the array is too small.
nvmlReturn_t runningProcesses(const char* call, ProcessList StandInDevice::*which,
                              nvmlDevice_t device, unsigned int* infoCount,
                              nvmlProcessInfo_v2_t* infos) {
    // MIG handles are sorted out first, because deviceOf() would not know them and the call would
    // end as 2. The member pointer doubles as the sign of which list was asked for.
    if (const std::optional<MigOf> m = migOf(device)) {
        return migRunningProcesses(call, which == &StandInDevice::compute, *m, infoCount, infos);
    }
    std::string label;
    const StandInDevice* d = deviceOf(device, label);
    // This argument is checked ahead of the session and the device, so it gives 2 whatever state
    // those are in.
    if (infoCount == nullptr) {
        logCall(call, label, (infos != nullptr ? " array" : " null"), " none");
        return kInvalidArgument;
    }
    logCall(call, label, (infos != nullptr ? " array " : " null "), *infoCount);
    if (const nvmlReturn_t status = deviceStatus(d); status != NVML_SUCCESS) {
        return status;
    }
    const ProcessList& list = d->*which;
    // A scenario's list can change from call to call. The index counts each call that gets past
    // the device's status, including those answered with the list's own status or with 7, so a
    // sizing call and the filling call after it have different indexes.
    unsigned int callIndex = 0;
    {
        // Held just for the increment; the list itself is constant and needs no lock.
        const std::lock_guard<std::mutex> held(listCallsLock);
        callIndex = listCalls[&list]++;
    }
    if (list.status != NVML_SUCCESS) {
        return list.status;
    }
    // One reading serves both size() and copy() below. If each read the clock for itself, an entry
    // could come or go in between and the copy would not match the size. A list without timed
    // entries does without the clock.
    const std::uint64_t now = list.timed.empty() ? 0 : nowMs();
    const unsigned int size = list.size(callIndex, now);
    const unsigned int capacity = *infoCount;
    *infoCount = size;
    if (size == 0) {
        return NVML_SUCCESS;
    }
    // The count has already been replaced by the needed size, so the caller can allocate and ask
    // again. The list may have grown by then, and a caller has to be ready for another 7.
    if (infos == nullptr || capacity < size) {
        return NVML_ERROR_INSUFFICIENT_SIZE;
    }
    list.copy(infos, size, callIndex, now);
    return NVML_SUCCESS;
}

// nvmlDeviceGetProcessUtilization from the timeline, answered like a driver.
nvmlReturn_t timedProcessUtilization(const StandInDevice& d, nvmlProcessUtilizationSample_t* out,
                                     unsigned int* count, unsigned long long lastSeen) {
    // The samples are worked out afresh from the timeline at each call; nothing is remembered
    // between a sizing call and a filling one except what the caller passes in lastSeen.
    const std::vector<UtilizationSample> samples =
        timedSamples(scenario(), d, nowMs(), epochAtZero(), lastSeen);
    const auto available = static_cast<unsigned int>(samples.size());
    const unsigned int capacity = *count;
    *count = available;
    // Comes before the size check, so a sizing call with no new samples gets "not found" and a
    // count of 0 rather than a request for an array.
    if (available == 0) {
        return NVML_ERROR_NOT_FOUND;
    }
    if (out == nullptr || capacity < available) {
        return NVML_ERROR_INSUFFICIENT_SIZE;
    }
    // A byte copy, so UtilizationSample must keep the layout of nvmlProcessUtilizationSample_t.
    // The vector is not empty here, so samples[0] exists.
    std::memcpy(out, samples.data(), samples.size() * sizeof samples[0]);
    return NVML_SUCCESS;
}

// True where the scenario's driver lacks call (driver-symbols 470): the
// call then answers what the loader's forwarder answers for a function the
// library does not export, 13, and is neither logged nor counted.
bool lacking(const char* call) {
    // Callers ask this ahead of logCall(), which is what keeps a lacking function out of both the
    // log and the counts.
    if (scenario().driverSymbols != 470) {
        return false;
    }
    // Built once from the macro's list. The views point at string literals, which live as long as
    // the library, and the lookup compares the text and not the pointer.
    static const std::set<std::string_view> lacks = {KORVANE_R470_LACKS};
    return lacks.contains(call);
}

// What a call the scenario has no answer for gives: 3, after the session's
// and the device's own status.
nvmlReturn_t unanswered(const char* call, nvmlDevice_t device) {
    if (lacking(call)) {
        return NVML_ERROR_FUNCTION_NOT_FOUND;
    }
    std::string label;
    // deviceOf() knows GPUs alone, so with a MIG handle the log shows "?" and the answer is 2 and
    // not 3.
    const StandInDevice* d = deviceOf(device, label);
    logCall(call, " ", label);
    if (const nvmlReturn_t status = deviceStatus(d); status != NVML_SUCCESS) {
        return status;
    }
    return NVML_ERROR_NOT_SUPPORTED;
}

} // namespace

extern "C" {

nvmlReturn_t nvmlInit_v2() {
    logCall("nvmlInit_v2");
    const Scenario& s = scenario();
    // Asked as if no session were open, even when one is. Any outage status other than success is
    // turned into the same kDriverNotLoaded.
    if (!s.outages.empty() && outageStatus(s, nowMs(), std::nullopt) != NVML_SUCCESS) {
        return kDriverNotLoaded; // an open session stays open
    }
    const nvmlReturn_t status = s.init;
    // A failed status from the scenario closes a session that was open. A successful repeat moves
    // the session's start to now, which matters because sessionStatus() passes that time to
    // outageStatus().
    sessionBegan = status == NVML_SUCCESS ? nowMs() : kEndOfTime;
    return status;
}

nvmlReturn_t nvmlShutdown() {
    logCall("nvmlShutdown");
    // Written after logCall(), so the file already includes this very call.
    callCounts().write();
    // The session ends whatever status the scenario gives below, and after any number of
    // nvmlInit_v2 calls, as no count of them is kept.
    sessionBegan = kEndOfTime;
    return scenario().shutdown;
}

// No session check: a caller also needs the text of a failed nvmlInit_v2.
const char* nvmlErrorString(nvmlReturn_t result) {
    logCall("nvmlErrorString ", result);
    return standInErrorText(result);
}

nvmlReturn_t nvmlDeviceGetCount_v2(unsigned int* deviceCount) {
    logCall("nvmlDeviceGetCount_v2");
    if (const nvmlReturn_t status = sessionStatus(); status != NVML_SUCCESS) {
        return status;
    }
    // On a timeline the count is that of the devices present now. nvmlDeviceGetHandleByIndex_v2
    // goes by the full list instead, so an index at or above this count may still name a device.
    // On a failing status *deviceCount is left alone.
    if (scenario().countStatus == NVML_SUCCESS) {
        *deviceCount = scenario().timeline ? presentCount(scenario(), nowMs()) : scenario().count;
    }
    return scenario().countStatus;
}

nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index, nvmlDevice_t* device) {
    logCall("nvmlDeviceGetHandleByIndex_v2 ", index);
    const auto& devices = scenario().devices;
    if (const nvmlReturn_t status = sessionStatus(); status != NVML_SUCCESS) {
        return status;
    }
    // Measured against every device of the scenario, present or not; one that is away now is dealt
    // with in the next check.
    if (index >= devices.size()) {
        return kInvalidArgument;
    }
    // Any loss status, whatever its number, is answered as kGpuIsLost here, while calls with a
    // handle pass the number itself on through deviceStatus().
    if ((devices[index].lostFrom != kEndOfTime || !devices[index].absent.empty()) &&
        lostStatus(devices[index], nowMs()) != NVML_SUCCESS) {
        return kGpuIsLost;
    }
    // The handle is the device's address inside the scenario, the same at each call until a
    // reload, and deviceOf() finds the device again by comparing it. On another status *device is
    // not written.
    if (devices[index].handle == NVML_SUCCESS) {
        *device = reinterpret_cast<nvmlDevice_t>(const_cast<StandInDevice*>(&devices[index]));
    }
    return devices[index].handle;
}

nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t device, char* name, unsigned int length) {
    std::string label;
    const StandInDevice* d = deviceOf(device, label);
    logCall("nvmlDeviceGetName ", label, " ", length);
    if (const nvmlReturn_t status = deviceStatus(d); status != NVML_SUCCESS) {
        return status;
    }
    // The scenario's own status decides: the buffer is written on success alone. A name that fills
    // the buffer arrives cut and without a terminator.
    if (d->name == NVML_SUCCESS) {
        copyText(d->nameText, name, length);
    }
    return d->name;
}

nvmlReturn_t nvmlDeviceGetPciInfo_v2(nvmlDevice_t device, nvmlPciInfo_t* pci) {
    std::string label;
    const StandInDevice* d = deviceOf(device, label);
    logCall("nvmlDeviceGetPciInfo_v2 ", label);
    if (const nvmlReturn_t status = deviceStatus(d); status != NVML_SUCCESS) {
        return status;
    }
    if (d->pci == NVML_SUCCESS) {
        // Cleared first, so that fields the scenario says nothing about read as 0. The same bus ID
        // then goes into both text fields, cut to the size of each.
        std::memset(pci, 0, sizeof *pci);
        copyText(d->busId, pci->busIdLegacy, sizeof pci->busIdLegacy);
        copyText(d->busId, pci->busId, sizeof pci->busId);
    }
    return d->pci;
}

nvmlReturn_t nvmlDeviceGetMemoryInfo(nvmlDevice_t device, nvmlMemory_t* memory) {
    if (const std::optional<MigOf> m = migOf(device)) {
        logCall("nvmlDeviceGetMemoryInfo ", migLabel(*m->mig));
        if (const nvmlReturn_t status = migStatus(*m); status != NVML_SUCCESS) {
            return status;
        }
        // Mebibytes to bytes: a mib of 1024 becomes 1073741824.
        const std::uint64_t total = m->mig->mib << 20;
        std::uint64_t used = 0;
        for (const TimedEntry& e : migEntries(*m->device, *m->mig, nowMs())) {
            used += e.used;
        }
        // The processes' figures may add up to more than the MIG device has. Without this limit
        // total - used would wrap around to a huge unsigned number; with it the free memory ends
        // at 0.
        used = std::min(used, total);
        *memory = nvmlMemory_t{total, total - used, used};
        return NVML_SUCCESS;
    }
    std::string label;
    const StandInDevice* d = deviceOf(device, label);
    logCall("nvmlDeviceGetMemoryInfo ", label);
    if (const nvmlReturn_t status = deviceStatus(d); status != NVML_SUCCESS) {
        return status;
    }
    // For a whole GPU the three figures are given as the scenario states them, and are not summed
    // from the process lists as for a MIG device.
    if (d->memory == NVML_SUCCESS) {
        *memory = nvmlMemory_t{d->total, d->free, d->used};
    }
    return d->memory;
}

nvmlReturn_t nvmlDeviceGetProcessUtilization(nvmlDevice_t device,
                                             nvmlProcessUtilizationSample_t* utilization,
                                             unsigned int* processSamplesCount,
                                             unsigned long long lastSeenTimeStamp) {
    std::string label;
    const StandInDevice* d = deviceOf(device, label);
    logCall("nvmlDeviceGetProcessUtilization ", label,
            (utilization != nullptr ? " array " : " null "), *processSamplesCount, " ",
            lastSeenTimeStamp);
    if (const nvmlReturn_t status = deviceStatus(d); status != NVML_SUCCESS) {
        return status;
    }
    // A timeline takes over the whole answer. The scripted sizing and filling answers below apply
    // to devices without timed samples.
    if (d->timedSamples) {
        return timedProcessUtilization(*d, utilization, processSamplesCount, lastSeenTimeStamp);
    }
    const unsigned int available = d->sampleCount();
    // A null array asks for the size. By default that is the number of samples with status 7, but
    // a scenario can script either one, to play a driver whose sizing answer differs.
    if (utilization == nullptr) {
        *processSamplesCount = d->sizingCount.value_or(available);
        return d->sizing.value_or(NVML_ERROR_INSUFFICIENT_SIZE);
    }
    const unsigned int capacity = *processSamplesCount;
    if (!d->filling) {
        // A driver's answer: too small an array gets the size it needs.
        *processSamplesCount = available;
        if (capacity < available) {
            return NVML_ERROR_INSUFFICIENT_SIZE;
        }
        d->copySamples(utilization, available);
        return NVML_SUCCESS;
    }
    // A scripted failure leaves the caller's count as it was.
    if (*d->filling != NVML_SUCCESS) {
        return *d->filling;
    }
    // With a scripted success a short array is filled as far as it goes: room for 4 and 6 samples
    // gives 4 copied and a success. fillingCount can then make the reported number differ from
    // what was copied, but it does not change the copy.
    const unsigned int written = capacity < available ? capacity : available;
    d->copySamples(utilization, written);
    *processSamplesCount = d->fillingCount.value_or(written);
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlSystemGetProcessName(unsigned int pid, char* name, unsigned int length) {
    logCall("nvmlSystemGetProcessName ", pid, " ", length);
    if (const nvmlReturn_t status = sessionStatus(); status != NVML_SUCCESS) {
        return status;
    }
    // Each pid gets an answer with a status of its own; the name is copied just when that status
    // is a success, by copyText()'s rule on terminators.
    const StandInProcess answer = scenario().process(pid);
    if (answer.status == NVML_SUCCESS) {
        copyText(answer.name, name, length);
    }
    return answer.status;
}

nvmlReturn_t nvmlDeviceGetUUID(nvmlDevice_t device, char* uuid, unsigned int length) {
    // A MIG device has no scripted status for its UUID, so it succeeds whenever migStatus() does.
    // The GPU branch below answers with the device's own uuid status.
    if (const std::optional<MigOf> m = migOf(device)) {
        logCall("nvmlDeviceGetUUID ", migLabel(*m->mig), " ", length);
        if (const nvmlReturn_t status = migStatus(*m); status != NVML_SUCCESS) {
            return status;
        }
        copyText(m->mig->uuid, uuid, length);
        return NVML_SUCCESS;
    }
    std::string label;
    const StandInDevice* d = deviceOf(device, label);
    logCall("nvmlDeviceGetUUID ", label, " ", length);
    if (const nvmlReturn_t status = deviceStatus(d); status != NVML_SUCCESS) {
        return status;
    }
    if (d->uuid == NVML_SUCCESS) {
        copyText(d->uuidText.value_or(""), uuid, length);
    }
    return d->uuid;
}

nvmlReturn_t nvmlDeviceGetUtilizationRates(nvmlDevice_t device, nvmlUtilization_t* utilization) {
    std::string label;
    const StandInDevice* d = deviceOf(device, label);
    logCall("nvmlDeviceGetUtilizationRates ", label);
    if (const nvmlReturn_t status = deviceStatus(d); status != NVML_SUCCESS) {
        return status;
    }
    // Rates from the timeline come before the fixed ones, and then the scripted utilization status
    // is not looked at.
    if (d->timedRates) {
        *utilization = timedRates(scenario(), *d, nowMs());
        return NVML_SUCCESS;
    }
    // Without a scripted status the fixed rates are a success.
    const nvmlReturn_t status = d->utilization.value_or(NVML_SUCCESS);
    if (status == NVML_SUCCESS) {
        *utilization = d->rates;
    }
    return status;
}

nvmlReturn_t nvmlDeviceGetComputeRunningProcesses_v2(nvmlDevice_t device, unsigned int* infoCount,
                                                     nvmlProcessInfo_v2_t* infos) {
    // The blank at the end of the name separates it from the label in the log, and also marks
    // where CallCounts stops reading the name.
    return runningProcesses("nvmlDeviceGetComputeRunningProcesses_v2 ", &StandInDevice::compute,
                            device, infoCount, infos);
}

nvmlReturn_t nvmlDeviceGetGraphicsRunningProcesses_v2(nvmlDevice_t device, unsigned int* infoCount,
                                                      nvmlProcessInfo_v2_t* infos) {
    return runningProcesses("nvmlDeviceGetGraphicsRunningProcesses_v2 ", &StandInDevice::graphics,
                            device, infoCount, infos);
}

// --- For tests that load the stand-in into their own process. ---

// Reads the scenario at path in place of the one in force, as a driver
// reload would: no session open, the lists' calls counted from 0; the clock
// goes on.
void standInReload(const char* path) {
    (void)scenario();
    // The new scenario joins the old ones instead of replacing them: GPM samples and event sets
    // made earlier still point into the old one. Its device handles are no longer found by
    // deviceOf(), so calls with them get 2 in the next session.
    keptScenarios().push_back(std::make_unique<const Scenario>(loadScenario(path)));
    currentScenario() = keptScenarios().back().get();
    sessionBegan = kEndOfTime;
    const std::lock_guard<std::mutex> held(listCallsLock);
    // The old keys are addresses of the previous scenario's lists. Clearing them lets each list of
    // the new one begin at call index 0.
    listCalls.clear();
}

// From now on the stand-in's clock reads ms until set again.
void standInSetClock(unsigned long long ms) {
    // Takes effect at the next reading, in milliseconds, and may go back as well as forward.
    startedClock().setMs = ms;
}

// The epoch time stamp, in microseconds, of 0 on the stand-in's clock.
unsigned long long standInEpochAtZero() {
    return epochAt(scenario(), epochAtZero(), nowMs());
}

nvmlReturn_t nvmlDeviceGetSamples(nvmlDevice_t device, nvmlSamplingType_t type,
                                  unsigned long long lastSeenTimeStamp,
                                  nvmlValueType_t* sampleValType, unsigned int* sampleCount,
                                  nvmlSample_t* samples) {
    std::string label;
    const StandInDevice* d = deviceOf(device, label);
    // Both are needed for any answer, so this comes ahead of the session and device checks. The
    // log line ends in "none" because there may be no count to print.
    if (sampleCount == nullptr || sampleValType == nullptr) {
        logCall("nvmlDeviceGetSamples ", label, " ", type, " none");
        return kInvalidArgument;
    }
    logCall("nvmlDeviceGetSamples ", label, " ", type, (samples != nullptr ? " array " : " null "),
            *sampleCount, " ", lastSeenTimeStamp);
    if (const nvmlReturn_t status = deviceStatus(d); status != NVML_SUCCESS) {
        return status;
    }
    // Besides refusing the other types, this keeps type - 1 below within the entries of
    // deviceSamples: the first type maps to 0 and the last to 3.
    if (type < NVML_GPU_UTILIZATION_SAMPLES || type > NVML_DEC_UTILIZATION_SAMPLES) {
        return NVML_ERROR_NOT_SUPPORTED; // the clocks and power the stand-in has none of
    }
    // A status given for this type decides by itself, and a success makes the samples available
    // even without a timeline. Without one, the scenario needs a timeline.
    if (const auto& status = d->deviceSamples[type - 1]) {
        if (*status != NVML_SUCCESS) {
            return *status;
        }
    } else if (!scenario().timeline) {
        return NVML_ERROR_NOT_SUPPORTED;
    }
    *sampleValType = NVML_VALUE_TYPE_UNSIGNED_INT;
    // Here a sizing call succeeds and names the size of the whole buffer, unlike the process
    // calls, which answer 7 with the exact number. The filling call may therefore return fewer
    // samples than were asked for.
    if (samples == nullptr) {
        *sampleCount = scenario().deviceBuffer;
        return NVML_SUCCESS;
    }
    const std::vector<nvmlSample_t> taken =
        deviceSamples(scenario(), *d, type, nowMs(), epochAtZero(), lastSeenTimeStamp);
    if (taken.empty()) {
        *sampleCount = 0;
        return NVML_ERROR_NOT_FOUND;
    }
    // A short array is no error: with 120 samples and room for 50, the first 50 are copied and the
    // count becomes 50.
    const std::size_t n = taken.size() < *sampleCount ? taken.size() : *sampleCount;
    std::memcpy(samples, taken.data(), n * sizeof taken[0]);
    *sampleCount = static_cast<unsigned int>(n);
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetTotalEnergyConsumption(nvmlDevice_t device, unsigned long long* energy) {
    std::string label;
    const StandInDevice* d = deviceOf(device, label);
    logCall("nvmlDeviceGetTotalEnergyConsumption ", label);
    if (const nvmlReturn_t status = deviceStatus(d); status != NVML_SUCCESS) {
        return status;
    }
    // Without a scripted energy status, a device with a power line has the counter and one without
    // it does not.
    const nvmlReturn_t status =
        d->energy.value_or(d->power ? NVML_SUCCESS : NVML_ERROR_NOT_SUPPORTED);
    if (status == NVML_SUCCESS) {
        *energy = energyAt(scenario(), *d, nowMs());
    }
    return status;
}

// --- Health: answered from the device's health lines (see scenario.h). ---

} // extern "C"

namespace {

// Now as an epoch time stamp in microseconds, as the samples' are.
std::uint64_t epochNowUs() {
    // Read once and used twice, so that the base and the offset belong to the same moment. With a
    // base of 1700000000000000 and a clock at 5250, the stamp is 1700000005250000.
    const std::uint64_t now = nowMs();
    return epochAt(scenario(), epochAtZero(), now) + now * 1000;
}

// Puts a blank before each value, so args({2, 0}) gives " 2 0". Appended to the call and label,
// that makes a log line such as "nvmlDeviceGetNvLinkErrorCounter 0 2 0".
std::string args(std::initializer_list<unsigned long long> values) {
    std::string text;
    for (const unsigned long long v : values) {
        text += ' ';
        text += std::to_string(v);
    }
    return text;
}

// A health call on a device: logs "CALL I ARGS" and answers the device's
// status, else the call's fails line, else 2 when keys is empty (an
// argument the driver does not know), else the status of the keys, else
// what fill answers.
template <typename Fill>
nvmlReturn_t healthCall(const char* call, nvmlDevice_t device, const std::string& arguments,
                        const std::vector<std::string>& keys, Fill fill) {
    std::string label;
    const StandInDevice* d = deviceOf(device, label);
    logCall(call, " ", label, arguments);
    if (const nvmlReturn_t status = deviceStatus(d); status != NVML_SUCCESS) {
        return status;
    }
    // An empty list is the callers' way of reporting a bad argument. It is judged here and not by
    // them, so that the call is still logged and the device's status and a fails line still come
    // first.
    if (keys.empty()) {
        const auto failed = d->health.callFails.find(call);
        return failed != d->health.callFails.end() ? failed->second : kInvalidArgument;
    }
    if (const nvmlReturn_t status = healthStatus(d->health, call, keys); status != NVML_SUCCESS) {
        return status;
    }
    // fill runs once all the keys have passed, so it may write its outputs without further checks.
    // It gets a single reading of the clock, so several values of one answer belong to the same
    // time.
    return fill(*d, nowMs());
}

// A call that answers one key's value as an unsigned int.
nvmlReturn_t oneValue(const char* call, nvmlDevice_t device, const std::string& arguments,
                      const std::string& key, unsigned int* out) {
    // A null output takes the same path as an unknown argument, with no keys. The lambda is there
    // to satisfy the template and is not reached, since healthCall() returns before fill.
    if (out == nullptr) {
        return healthCall(call, device, arguments, {},
                          [](const StandInDevice&, std::uint64_t) { return NVML_SUCCESS; });
    }
    std::vector<std::string> keys;
    if (!key.empty()) {
        keys.push_back(key);
    }
    // Capturing by reference works because healthCall() runs the lambda before it returns.
    return healthCall(call, device, arguments, keys, [&](const StandInDevice& d, std::uint64_t t) {
        *out = static_cast<unsigned int>(healthValue(d.health, key, t).value_or(0));
        return NVML_SUCCESS;
    });
}

// A call that answers one key's value as a 64-bit figure.
nvmlReturn_t oneValue64(const char* call, nvmlDevice_t device, const std::string& arguments,
                        const std::string& key, unsigned long long* out) {
    // Null output and unknown argument are folded together here: either one leaves keys empty, and
    // the lambda that writes *out is then not run.
    std::vector<std::string> keys;
    if (!key.empty() && out != nullptr) {
        keys.push_back(key);
    }
    return healthCall(call, device, arguments, keys, [&](const StandInDevice& d, std::uint64_t t) {
        *out = healthValue(d.health, key, t).value_or(0);
        return NVML_SUCCESS;
    });
}

// A device's text: 7 when the buffer cannot hold it with its terminator.
nvmlReturn_t textValue(const char* call, nvmlDevice_t device, const std::string& key, char* out,
                       unsigned int length) {
    return healthCall(call, device, args({length}), {key},
                      [&](const StandInDevice& d, std::uint64_t) {
                          // healthCall() gets here after healthStatus() has passed the key, so the
                          // entry is read without a test of its own.
                          const std::string& text = *d.health.keys.at(key).text;
                          // The text must fit with its terminator: 5 letters need a length of 6. A
                          // buffer that is too short is left untouched, where nvmlDeviceGetName
                          // would give a cut text.
                          if (out == nullptr || length < text.size() + 1) {
                              return NVML_ERROR_INSUFFICIENT_SIZE;
                          }
                          copyText(text, out, length);
                          return NVML_SUCCESS;
                      });
}

// The name of entry k of names, or empty past its end.
std::string keyOf(std::initializer_list<const char*> names, unsigned long long k) {
    // The enum value serves as the index, so the order of the names matters. With the four clock
    // names, type 1 gives "clock-sm" and type 4 gives an empty key, which the callers turn into 2.
    return k < names.size() ? std::string(names.begin()[k]) : std::string();
}

// Clock-event reasons: the current mask, or the supported one.
nvmlReturn_t reasons(const char* call, nvmlDevice_t device, bool supported,
                     unsigned long long* out) {
    if (lacking(call)) {
        return NVML_ERROR_FUNCTION_NOT_FOUND;
    }
    std::string label;
    const StandInDevice* d = deviceOf(device, label);
    logCall(call, " ", label);
    if (const nvmlReturn_t status = deviceStatus(d); status != NVML_SUCCESS) {
        return status;
    }
    const HealthLines& h = d->health;
    // A fails line for the call goes by the name that was called, so the event-reasons and
    // throttle-reasons names can fail independently. One on the key hits both names.
    if (const auto failed = h.callFails.find(call); failed != h.callFails.end()) {
        return failed->second;
    }
    const std::string key = supported ? "supported-reasons" : "clock-reasons";
    if (const auto found = h.keys.find(key); found != h.keys.end() && found->second.fails) {
        return *found->second.fails;
    }
    // Worked out for the supported mask too, because the fallback below depends on whether the
    // device has any reasons.
    const std::optional<std::uint64_t> current = clockReasons(h, nowMs());
    std::optional<std::uint64_t> mask = current;
    if (supported) {
        // Where the scenario gives reasons but no supported mask, all nine.
        mask = healthValue(h, key, nowMs());
        if (!mask && current) {
            mask = 0x1FF;
        }
    }
    // Decided before the output pointer is looked at: a null pointer gets 2 just where a mask
    // exists.
    if (!mask) {
        return NVML_ERROR_NOT_SUPPORTED;
    }
    if (out == nullptr) {
        return kInvalidArgument;
    }
    *out = *mask;
    return NVML_SUCCESS;
}

// A system text or figure: logs "CALL [LENGTH]", then the session's status,
// a fails line, or the value (the scenario's or the default).
nvmlReturn_t systemStatus(const char* call, const std::string& key, const std::string& arguments) {
    // Success here does not mean that the scenario has the key, merely that nothing stands in the
    // way. The caller then falls back to its default.
    logCall(call, arguments);
    if (const nvmlReturn_t status = sessionStatus(); status != NVML_SUCCESS) {
        return status;
    }
    const HealthLines& h = scenario().system;
    if (const auto failed = h.callFails.find(call); failed != h.callFails.end()) {
        return failed->second;
    }
    if (const auto found = h.keys.find(key); found != h.keys.end() && found->second.fails) {
        return *found->second.fails;
    }
    return NVML_SUCCESS;
}

nvmlReturn_t systemText(const char* call, const std::string& key, const char* fallback, char* out,
                        unsigned int length) {
    if (const nvmlReturn_t status = systemStatus(call, key, args({length}));
        status != NVML_SUCCESS) {
        return status;
    }
    const HealthLines& h = scenario().system;
    const auto found = h.keys.find(key);
    // A scenario without this line, or with one that has no text, gets the fallback, so these
    // calls work without any system lines.
    const std::string text =
        found != h.keys.end() && found->second.text ? *found->second.text : fallback;
    if (out == nullptr || length < text.size() + 1) {
        return NVML_ERROR_INSUFFICIENT_SIZE;
    }
    copyText(text, out, length);
    return NVML_SUCCESS;
}

// The key a field entry reads, or empty for a field the stand-in does not know.
std::string fieldKey(const nvmlFieldValue_t& field) {
    // The scope of an NVLink field is the link's number: scopeId 3 with the TX field reads "nvlink
    // 3 sent". The other fields ignore the scope.
    switch (field.fieldId) {
    case NVML_FI_DEV_MEMORY_TEMP:
        return "memory-temperature";
    case NVML_FI_DEV_NVLINK_THROUGHPUT_DATA_TX:
        return "nvlink " + std::to_string(field.scopeId) + " sent";
    case NVML_FI_DEV_NVLINK_THROUGHPUT_DATA_RX:
        return "nvlink " + std::to_string(field.scopeId) + " received";
    case NVML_FI_DEV_PCIE_COUNT_TX_BYTES:
        return "pcie-sent-bytes";
    case NVML_FI_DEV_PCIE_COUNT_RX_BYTES:
        return "pcie-received-bytes";
    default:
        return "";
    }
}

} // namespace

extern "C" {

// Any sensor but the GPU's gives an empty key and so the answer 2.
nvmlReturn_t nvmlDeviceGetTemperature(nvmlDevice_t device, nvmlTemperatureSensors_t sensorType,
                                      unsigned int* temp) {
    return oneValue("nvmlDeviceGetTemperature", device, args({sensorType}),
                    sensorType == NVML_TEMPERATURE_GPU ? "temperature" : "", temp);
}

// The three "acoustic" places keep types 4 to 6 apart from those beyond the enum: they yield a key
// that can be looked up, while 7 and above yield an empty one and get 2.
nvmlReturn_t nvmlDeviceGetTemperatureThreshold(nvmlDevice_t device,
                                               nvmlTemperatureThresholds_t thresholdType,
                                               unsigned int* temp) {
    // 4 to 6 are the acoustic limits, which the stand-in has none of.
    return oneValue("nvmlDeviceGetTemperatureThreshold", device, args({thresholdType}),
                    keyOf({"threshold-shutdown", "threshold-slowdown", "threshold-memory-max",
                           "threshold-gpu-max", "acoustic", "acoustic", "acoustic"},
                          thresholdType),
                    temp);
}

nvmlReturn_t nvmlDeviceGetFieldValues(nvmlDevice_t device, int valuesCount,
                                      nvmlFieldValue_t* values) {
    std::string label;
    const StandInDevice* d = deviceOf(device, label);
    std::string fields;
    // The null test sits in the loop's condition so that a null array is still logged, with no
    // fields. It is refused further down, after the device's status and the fails line.
    for (int k = 0; values != nullptr && k < valuesCount; ++k) {
        fields += args({values[k].fieldId});
        fields += "/" + std::to_string(values[k].scopeId);
    }
    logCall("nvmlDeviceGetFieldValues ", label, fields);
    if (const nvmlReturn_t status = deviceStatus(d); status != NVML_SUCCESS) {
        return status;
    }
    const HealthLines& h = d->health;
    if (const auto failed = h.callFails.find("nvmlDeviceGetFieldValues");
        failed != h.callFails.end()) {
        return failed->second;
    }
    if (values == nullptr || valuesCount <= 0) {
        return kInvalidArgument;
    }
    const std::uint64_t now = nowMs();
    // One stamp and one time for the whole batch, so the values of a single call can be set
    // against each other.
    const auto stamp = static_cast<std::int64_t>(epochNowUs());
    for (int k = 0; k < valuesCount; ++k) {
        nvmlFieldValue_t& field = values[k];
        const std::string key = fieldKey(field);
        field.timestamp = stamp;
        field.latencyUsec = 0;
        // Each entry carries its own status, and the call as a whole succeeds even if every field
        // fails, so a caller has to check them one by one. The call name is empty because the
        // fails line for the call was handled above.
        field.nvmlReturn = key.empty() ? kInvalidArgument : healthStatus(h, "", {key});
        if (field.nvmlReturn != NVML_SUCCESS) {
            // A failed entry keeps whatever valueType and value the caller had in it.
            continue;
        }
        const std::uint64_t value = healthValue(h, key, now).value_or(0);
        // The value is a union, so valueType must name the member that was written: the
        // temperature is a 32-bit figure, the counters are 64-bit ones.
        if (field.fieldId == NVML_FI_DEV_MEMORY_TEMP) {
            field.valueType = NVML_VALUE_TYPE_UNSIGNED_INT;
            field.value.uiVal = static_cast<std::uint32_t>(value);
        } else {
            field.valueType = NVML_VALUE_TYPE_UNSIGNED_LONG_LONG;
            field.value.ullVal = value;
        }
    }
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetPowerUsage(nvmlDevice_t device, unsigned int* power) {
    std::string label;
    const StandInDevice* d = deviceOf(device, label);
    // Three cases go the common way: an unknown handle, so that it is logged and refused as
    // elsewhere, a device without a power line, and one whose scenario states the usage outright.
    if (d == nullptr || !d->power || d->health.keys.contains("power-usage")) {
        return oneValue("nvmlDeviceGetPowerUsage", device, "", "power-usage", power);
    }
    // Without a power-usage line, the energy counter's power line gives it.
    logCall("nvmlDeviceGetPowerUsage ", label);
    if (const nvmlReturn_t status = deviceStatus(d); status != NVML_SUCCESS) {
        return status;
    }
    if (const auto failed = d->health.callFails.find("nvmlDeviceGetPowerUsage");
        failed != d->health.callFails.end()) {
        return failed->second;
    }
    const auto [idle, peak] = *d->power;
    // The usage rises in a straight line with the GPU's utilization, from idle to peak, and the
    // factor 1000 turns watts into milliwatts. With idle 50, peak 250 and 40 percent it is 50000 +
    // 200 * 1000 * 40 / 100 = 130000. Multiplying before dividing keeps the fraction of a watt.
    const std::uint64_t gpu = timedRates(scenario(), *d, nowMs()).gpu;
    *power = static_cast<unsigned int>(idle * 1000 + (peak - idle) * 1000 * gpu / 100);
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetEnforcedPowerLimit(nvmlDevice_t device, unsigned int* limit) {
    return oneValue("nvmlDeviceGetEnforcedPowerLimit", device, "", "power-limit", limit);
}

nvmlReturn_t nvmlDeviceGetPowerManagementLimitConstraints(nvmlDevice_t device,
                                                          unsigned int* minLimit,
                                                          unsigned int* maxLimit) {
    // Both keys go into one call, so if either fails neither output is written.
    return healthCall(
        "nvmlDeviceGetPowerManagementLimitConstraints", device, "",
        {"power-limit-min", "power-limit-max"}, [&](const StandInDevice& d, std::uint64_t t) {
            *minLimit =
                static_cast<unsigned int>(healthValue(d.health, "power-limit-min", t).value_or(0));
            *maxLimit =
                static_cast<unsigned int>(healthValue(d.health, "power-limit-max", t).value_or(0));
            return NVML_SUCCESS;
        });
}

nvmlReturn_t nvmlDeviceGetClockInfo(nvmlDevice_t device, nvmlClockType_t type,
                                    unsigned int* clock) {
    return oneValue("nvmlDeviceGetClockInfo", device, args({type}),
                    keyOf({"clock-graphics", "clock-sm", "clock-memory", "clock-video"}, type),
                    clock);
}

nvmlReturn_t nvmlDeviceGetMaxClockInfo(nvmlDevice_t device, nvmlClockType_t type,
                                       unsigned int* clock) {
    return oneValue(
        "nvmlDeviceGetMaxClockInfo", device, args({type}),
        keyOf({"max-clock-graphics", "max-clock-sm", "max-clock-memory", "max-clock-video"}, type),
        clock);
}

nvmlReturn_t nvmlDeviceGetNumFans(nvmlDevice_t device, unsigned int* numFans) {
    if (lacking("nvmlDeviceGetNumFans")) {
        return NVML_ERROR_FUNCTION_NOT_FOUND;
    }
    std::string label;
    const StandInDevice* d = deviceOf(device, label);
    logCall("nvmlDeviceGetNumFans ", label);
    if (const nvmlReturn_t status = deviceStatus(d); status != NVML_SUCCESS) {
        return status;
    }
    if (const auto failed = d->health.callFails.find("nvmlDeviceGetNumFans");
        failed != d->health.callFails.end()) {
        return failed->second;
    }
    // The number of fans is derived from the fan lines and is no key of its own, which is why this
    // function checks the fails line itself instead of going through healthCall().
    const unsigned int count = fanCount(d->health);
    if (count == 0) {
        return NVML_ERROR_NOT_SUPPORTED;
    }
    *numFans = count;
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetFanSpeed(nvmlDevice_t device, unsigned int* speed) {
    return oneValue("nvmlDeviceGetFanSpeed", device, "", "fan 0", speed);
}

nvmlReturn_t nvmlDeviceGetFanSpeed_v2(nvmlDevice_t device, unsigned int fan, unsigned int* speed) {
    std::string label;
    const StandInDevice* d = deviceOf(device, label);
    // On a device with 2 fans, fan 1 reads "fan 1" and fan 2 gets an empty key and the answer 2.
    // With no fans at all the key is kept, so the answer is the one for a device without that
    // line, not the one for a bad argument.
    const unsigned int count = d != nullptr ? fanCount(d->health) : 0;
    return oneValue("nvmlDeviceGetFanSpeed_v2", device, args({fan}),
                    count > 0 && fan >= count ? "" : "fan " + std::to_string(fan), speed);
}

nvmlReturn_t nvmlDeviceGetPerformanceState(nvmlDevice_t device, nvmlPstates_t* pState) {
    return oneValue("nvmlDeviceGetPerformanceState", device, "", "pstate", pState);
}

nvmlReturn_t nvmlDeviceGetCurrentClocksEventReasons(nvmlDevice_t device,
                                                    unsigned long long* clocksEventReasons) {
    return reasons("nvmlDeviceGetCurrentClocksEventReasons", device, false, clocksEventReasons);
}

nvmlReturn_t
nvmlDeviceGetSupportedClocksEventReasons(nvmlDevice_t device,
                                         unsigned long long* supportedClocksEventReasons) {
    return reasons("nvmlDeviceGetSupportedClocksEventReasons", device, true,
                   supportedClocksEventReasons);
}

nvmlReturn_t nvmlDeviceGetCurrentClocksThrottleReasons(nvmlDevice_t device,
                                                       unsigned long long* clocksThrottleReasons) {
    return reasons("nvmlDeviceGetCurrentClocksThrottleReasons", device, false,
                   clocksThrottleReasons);
}

nvmlReturn_t
nvmlDeviceGetSupportedClocksThrottleReasons(nvmlDevice_t device,
                                            unsigned long long* supportedClocksThrottleReasons) {
    return reasons("nvmlDeviceGetSupportedClocksThrottleReasons", device, true,
                   supportedClocksThrottleReasons);
}

nvmlReturn_t nvmlDeviceGetViolationStatus(nvmlDevice_t device, nvmlPerfPolicyType_t perfPolicyType,
                                          nvmlViolationTime_t* violTime) {
    std::string key =
        keyOf({"violation-power", "violation-thermal", "violation-sync-boost",
               "violation-board-limit", "violation-low-utilization", "violation-reliability"},
              perfPolicyType);
    // These two are known to the driver, so they get a key, while 6 to 9 stay empty and are
    // answered 2.
    if (perfPolicyType == 10 || perfPolicyType == 11) {
        key = "violation-total"; // the totals, which the stand-in has none of
    }
    std::vector<std::string> keys;
    // Checked here because the lambda writes through violTime; with no keys it does not run.
    if (!key.empty() && violTime != nullptr) {
        keys.push_back(key);
    }
    return healthCall("nvmlDeviceGetViolationStatus", device, args({perfPolicyType}), keys,
                      [&](const StandInDevice& d, std::uint64_t t) {
                          violTime->referenceTime = epochNowUs();
                          violTime->violationTime = healthValue(d.health, key, t).value_or(0);
                          return NVML_SUCCESS;
                      });
}

nvmlReturn_t nvmlDeviceGetEccMode(nvmlDevice_t device, nvmlEnableState_t* current,
                                  nvmlEnableState_t* pending) {
    // One key feeds both outputs, so a scenario cannot show a pending change that differs from the
    // current mode.
    return healthCall("nvmlDeviceGetEccMode", device, "", {"ecc-mode"},
                      [&](const StandInDevice& d, std::uint64_t t) {
                          *current = *pending = static_cast<nvmlEnableState_t>(
                              healthValue(d.health, "ecc-mode", t).value_or(0));
                          return NVML_SUCCESS;
                      });
}

nvmlReturn_t nvmlDeviceGetTotalEccErrors(nvmlDevice_t device, nvmlMemoryErrorType_t errorType,
                                         nvmlEccCounterType_t counterType,
                                         unsigned long long* eccCounts) {
    std::string key;
    // The key is put together from the two enums, for example "ecc-uncorrected-aggregate". A value
    // beyond either enum leaves it empty and leads to 2.
    if (errorType <= NVML_MEMORY_ERROR_TYPE_UNCORRECTED && counterType <= NVML_AGGREGATE_ECC) {
        key = std::string(errorType == NVML_MEMORY_ERROR_TYPE_CORRECTED ? "ecc-corrected"
                                                                        : "ecc-uncorrected") +
              (counterType == NVML_VOLATILE_ECC ? "-volatile" : "-aggregate");
    }
    std::vector<std::string> keys;
    if (!key.empty() && eccCounts != nullptr) {
        keys.push_back(key);
    }
    return healthCall("nvmlDeviceGetTotalEccErrors", device, args({errorType, counterType}), keys,
                      [&](const StandInDevice& d, std::uint64_t t) {
                          // healthValue() gives an optional, and an empty one does not equal 0:
                          // just a stated mode of 0 blocks the totals, while a device without an
                          // ecc-mode value goes on to its counter.
                          if (healthValue(d.health, "ecc-mode", t) == 0) {
                              return NVML_ERROR_NOT_SUPPORTED; // the totals need ECC on
                          }
                          *eccCounts = healthValue(d.health, key, t).value_or(0);
                          return NVML_SUCCESS;
                      });
}

nvmlReturn_t nvmlDeviceGetRetiredPages_v2(nvmlDevice_t device, nvmlPageRetirementCause_t cause,
                                          unsigned int* pageCount, unsigned long long* addresses,
                                          unsigned long long* timestamps) {
    const std::string key = keyOf({"retired-single-bit", "retired-double-bit"}, cause);
    std::vector<std::string> keys;
    if (!key.empty() && pageCount != nullptr) {
        keys.push_back(key);
    }
    return healthCall("nvmlDeviceGetRetiredPages_v2", device,
                      args({cause, pageCount != nullptr ? *pageCount : 0ULL}), keys,
                      [&](const StandInDevice& d, std::uint64_t t) {
                          const auto pages =
                              static_cast<unsigned int>(healthValue(d.health, key, t).value_or(0));
                          // *pageCount is the arrays' length going in and the number of pages
                          // coming out. When there are more pages than room, the needed number is
                          // returned with 7 and the arrays are not touched.
                          const unsigned int capacity = *pageCount;
                          *pageCount = pages;
                          if (pages > capacity) {
                              return NVML_ERROR_INSUFFICIENT_SIZE;
                          }
                          for (unsigned int k = 0; k < pages; ++k) {
                              // Either array may be null and is then skipped, but the capacity
                              // check above still applies.
                              if (addresses != nullptr) {
                                  // The scenario gives a number of pages, not their addresses, so
                                  // these are made up: 0x1000, 0x2000, 0x3000 and so on, distinct
                                  // and the same at every call.
                                  addresses[k] = 0x1000ULL * (k + 1);
                              }
                              if (timestamps != nullptr) {
                                  // Microseconds to whole seconds: 1700000005250000 becomes
                                  // 1700000005. The stamp is the time of this call, so it changes
                                  // from one call to the next.
                                  timestamps[k] = epochNowUs() / 1000000;
                              }
                          }
                          return NVML_SUCCESS;
                      });
}

nvmlReturn_t nvmlDeviceGetRetiredPagesPendingStatus(nvmlDevice_t device,
                                                    nvmlEnableState_t* isPending) {
    return oneValue("nvmlDeviceGetRetiredPagesPendingStatus", device, "", "retired-pending",
                    isPending);
}

nvmlReturn_t nvmlDeviceGetRemappedRows(nvmlDevice_t device, unsigned int* corrRows,
                                       unsigned int* uncRows, unsigned int* isPending,
                                       unsigned int* failureOccurred) {
    return healthCall(
        "nvmlDeviceGetRemappedRows", device, "",
        {"remapped-correctable", "remapped-uncorrectable", "remap-pending", "remap-failed"},
        [&](const StandInDevice& d, std::uint64_t t) {
            // A shorthand for the four outputs below. All four keys have passed by now, so they
            // are written together or not at all.
            const auto value = [&](const char* key) {
                return static_cast<unsigned int>(healthValue(d.health, key, t).value_or(0));
            };
            *corrRows = value("remapped-correctable");
            *uncRows = value("remapped-uncorrectable");
            *isPending = value("remap-pending");
            *failureOccurred = value("remap-failed");
            return NVML_SUCCESS;
        });
}

nvmlReturn_t nvmlDeviceGetCurrPcieLinkGeneration(nvmlDevice_t device, unsigned int* currLinkGen) {
    return oneValue("nvmlDeviceGetCurrPcieLinkGeneration", device, "", "pcie-generation",
                    currLinkGen);
}

nvmlReturn_t nvmlDeviceGetCurrPcieLinkWidth(nvmlDevice_t device, unsigned int* currLinkWidth) {
    return oneValue("nvmlDeviceGetCurrPcieLinkWidth", device, "", "pcie-width", currLinkWidth);
}

nvmlReturn_t nvmlDeviceGetMaxPcieLinkGeneration(nvmlDevice_t device, unsigned int* maxLinkGen) {
    return oneValue("nvmlDeviceGetMaxPcieLinkGeneration", device, "", "pcie-max-generation",
                    maxLinkGen);
}

nvmlReturn_t nvmlDeviceGetMaxPcieLinkWidth(nvmlDevice_t device, unsigned int* maxLinkWidth) {
    return oneValue("nvmlDeviceGetMaxPcieLinkWidth", device, "", "pcie-max-width", maxLinkWidth);
}

nvmlReturn_t nvmlDeviceGetPcieReplayCounter(nvmlDevice_t device, unsigned int* value) {
    return oneValue("nvmlDeviceGetPcieReplayCounter", device, "", "pcie-replays", value);
}

nvmlReturn_t nvmlDeviceGetPcieThroughput(nvmlDevice_t device, nvmlPcieUtilCounter_t counter,
                                         unsigned int* value) {
    const nvmlReturn_t status =
        oneValue("nvmlDeviceGetPcieThroughput", device, args({counter}),
                 keyOf({"pcie-tx-throughput", "pcie-rx-throughput"}, counter), value);
    // The wait follows a good answer; a refused call returns at once.
    if (status == NVML_SUCCESS) {
        // The driver counts bytes over a 20 ms window before it answers.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status;
}

nvmlReturn_t nvmlDeviceGetNvLinkState(nvmlDevice_t device, unsigned int link,
                                      nvmlEnableState_t* isActive) {
    // Link 2 reads "nvlink 2 up". A number past the driver's limit gets an empty key and so 2,
    // whatever links the scenario has.
    return oneValue("nvmlDeviceGetNvLinkState", device, args({link}),
                    link < NVML_NVLINK_MAX_LINKS ? "nvlink " + std::to_string(link) + " up" : "",
                    isActive);
}

nvmlReturn_t nvmlDeviceGetNvLinkErrorCounter(nvmlDevice_t device, unsigned int link,
                                             nvmlNvLinkErrorCounter_t counter,
                                             unsigned long long* counterValue) {
    // Link and counter are checked separately, and either one out of range empties the key. Link 2
    // with counter 2 reads "nvlink 2 crc-flit".
    const std::string what =
        keyOf({"replay", "recovery", "crc-flit", "crc-data", "ecc-data"}, counter);
    return oneValue64("nvmlDeviceGetNvLinkErrorCounter", device, args({link, counter}),
                      link < NVML_NVLINK_MAX_LINKS && !what.empty()
                          ? "nvlink " + std::to_string(link) + " " + what
                          : "",
                      counterValue);
}

nvmlReturn_t nvmlDeviceGetVbiosVersion(nvmlDevice_t device, char* version, unsigned int length) {
    return textValue("nvmlDeviceGetVbiosVersion", device, "vbios", version, length);
}

nvmlReturn_t nvmlDeviceGetSerial(nvmlDevice_t device, char* serial, unsigned int length) {
    return textValue("nvmlDeviceGetSerial", device, "serial", serial, length);
}

nvmlReturn_t nvmlDeviceGetBoardPartNumber(nvmlDevice_t device, char* partNumber,
                                          unsigned int length) {
    return textValue("nvmlDeviceGetBoardPartNumber", device, "part-number", partNumber, length);
}

nvmlReturn_t nvmlDeviceGetPersistenceMode(nvmlDevice_t device, nvmlEnableState_t* mode) {
    return oneValue("nvmlDeviceGetPersistenceMode", device, "", "persistence-mode", mode);
}

nvmlReturn_t nvmlDeviceGetComputeMode(nvmlDevice_t device, nvmlComputeMode_t* mode) {
    return oneValue("nvmlDeviceGetComputeMode", device, "", "compute-mode", mode);
}

nvmlReturn_t nvmlDeviceGetMigMode(nvmlDevice_t device, unsigned int* currentMode,
                                  unsigned int* pendingMode) {
    return healthCall("nvmlDeviceGetMigMode", device, "", {"mig-mode"},
                      [&](const StandInDevice& d, std::uint64_t t) {
                          *currentMode = *pendingMode = static_cast<unsigned int>(
                              healthValue(d.health, "mig-mode", t).value_or(0));
                          return NVML_SUCCESS;
                      });
}

nvmlReturn_t nvmlDeviceGetMemoryInfo_v2(nvmlDevice_t device, nvmlMemory_v2_t* memory) {
    if (lacking("nvmlDeviceGetMemoryInfo_v2")) {
        return NVML_ERROR_FUNCTION_NOT_FOUND;
    }
    std::string label;
    const StandInDevice* d = deviceOf(device, label);
    logCall("nvmlDeviceGetMemoryInfo_v2 ", label);
    if (const nvmlReturn_t status = deviceStatus(d); status != NVML_SUCCESS) {
        return status;
    }
    if (memory == nullptr) {
        return kInvalidArgument;
    }
    // The caller must fill in version before the call. On a mismatch nothing is written, as the
    // structure may have another layout than the one assumed here.
    if (memory->version != NVML_MEMORY_INFO_V2) {
        return NVML_ERROR_ARGUMENT_VERSION_MISMATCH;
    }
    if (d->memory == NVML_SUCCESS) {
        // The fields are set one by one, which leaves the caller's version in place.
        memory->total = d->total;
        memory->reserved = 0;
        memory->free = d->free;
        memory->used = d->used;
    }
    return d->memory;
}

nvmlReturn_t nvmlSystemGetDriverVersion(char* version, unsigned int length) {
    return systemText("nvmlSystemGetDriverVersion", "driver-version", "535.261.03", version,
                      length);
}

nvmlReturn_t nvmlSystemGetNVMLVersion(char* version, unsigned int length) {
    return systemText("nvmlSystemGetNVMLVersion", "nvml-version", "12.535.261.03", version, length);
}

nvmlReturn_t nvmlSystemGetCudaDriverVersion_v2(int* cudaDriverVersion) {
    if (const nvmlReturn_t status =
            systemStatus("nvmlSystemGetCudaDriverVersion_v2", "cuda-version", "");
        status != NVML_SUCCESS) {
        return status;
    }
    // Comes after the session's status and any scripted failure, so those are answered even for a
    // null pointer.
    if (cudaDriverVersion == nullptr) {
        return kInvalidArgument;
    }
    *cudaDriverVersion =
        static_cast<int>(healthValue(scenario().system, "cuda-version", nowMs()).value_or(12020));
    return NVML_SUCCESS;
}

// --- MIG and GPM: not answered. ---

nvmlReturn_t nvmlDeviceGetMaxMigDeviceCount(nvmlDevice_t device, unsigned int* count) {
    std::string label;
    const StandInDevice* d = deviceOf(device, label);
    logCall("nvmlDeviceGetMaxMigDeviceCount ", label);
    if (const nvmlReturn_t status = deviceStatus(d); status != NVML_SUCCESS) {
        return status;
    }
    // Stays 0, with a success, while MIG mode is off or not stated, even if the scenario lists MIG
    // devices.
    unsigned int slots = 0;
    if (healthValue(d->health, "mig-mode", nowMs()).value_or(0) == NVML_DEVICE_MIG_ENABLE) {
        for (const StandInMig& m : d->mig) {
            // This is the highest slot plus one, not the number of devices: slots 0 and 3 give 4,
            // so that a caller looping over the indexes reaches slot 3. Whether a slot is occupied
            // now is not asked here.
            slots = std::max(slots, m.slot + 1);
        }
    }
    *count = slots;
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetMigDeviceHandleByIndex(nvmlDevice_t device, unsigned int index,
                                                 nvmlDevice_t* migDevice) {
    std::string label;
    const StandInDevice* d = deviceOf(device, label);
    logCall("nvmlDeviceGetMigDeviceHandleByIndex ", label, " ", index);
    if (const nvmlReturn_t status = deviceStatus(d); status != NVML_SUCCESS) {
        return status;
    }
    const std::uint64_t now = nowMs();
    for (const StandInMig& m : d->mig) {
        // A slot can pass from one MIG device to another over time, so both the number and the
        // present moment must match. The handle keeps naming this particular device, and
        // migStatus() refuses it once the device has gone.
        if (m.slot == index && m.holds(now)) {
            *migDevice = reinterpret_cast<nvmlDevice_t>(const_cast<StandInMig*>(&m));
            return NVML_SUCCESS;
        }
    }
    // An empty slot is normal among the indexes that nvmlDeviceGetMaxMigDeviceCount allows, so a
    // caller should go on to the next one.
    return kNotFound;
}

nvmlReturn_t nvmlDeviceIsMigDeviceHandle(nvmlDevice_t device, unsigned int* /*isMigDevice*/) {
    return unanswered("nvmlDeviceIsMigDeviceHandle", device);
}

nvmlReturn_t nvmlDeviceGetDeviceHandleFromMigDeviceHandle(nvmlDevice_t migDevice,
                                                          nvmlDevice_t* /*device*/) {
    return unanswered("nvmlDeviceGetDeviceHandleFromMigDeviceHandle", migDevice);
}

nvmlReturn_t nvmlDeviceGetGpuInstanceId(nvmlDevice_t device, unsigned int* id) {
    const std::optional<MigOf> m = migOf(device);
    // A whole GPU has no instance ID to give: its handle ends as 3, after the usual status checks.
    if (!m) {
        return unanswered("nvmlDeviceGetGpuInstanceId", device);
    }
    logCall("nvmlDeviceGetGpuInstanceId ", migLabel(*m->mig));
    if (const nvmlReturn_t status = migStatus(*m); status != NVML_SUCCESS) {
        return status;
    }
    *id = m->mig->gpuInstance;
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetComputeInstanceId(nvmlDevice_t device, unsigned int* id) {
    const std::optional<MigOf> m = migOf(device);
    if (!m) {
        return unanswered("nvmlDeviceGetComputeInstanceId", device);
    }
    logCall("nvmlDeviceGetComputeInstanceId ", migLabel(*m->mig));
    if (const nvmlReturn_t status = migStatus(*m); status != NVML_SUCCESS) {
        return status;
    }
    *id = m->mig->computeInstance;
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetAttributes_v2(nvmlDevice_t device, nvmlDeviceAttributes_t* attributes) {
    const std::optional<MigOf> m = migOf(device);
    if (!m) {
        return unanswered("nvmlDeviceGetAttributes_v2", device);
    }
    logCall("nvmlDeviceGetAttributes_v2 ", migLabel(*m->mig));
    if (const nvmlReturn_t status = migStatus(*m); status != NVML_SUCCESS) {
        return status;
    }
    *attributes = nvmlDeviceAttributes_t{};
    // Three figures come from the scenario; the rest of the structure stays 0 from the clearing
    // above.
    attributes->gpuInstanceSliceCount = m->mig->gpuSlices;
    attributes->computeInstanceSliceCount = m->mig->computeSlices;
    attributes->memorySizeMB = m->mig->mib;
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetGpuInstanceProfileInfo(nvmlDevice_t device, unsigned int /*profile*/,
                                                 nvmlGpuInstanceProfileInfo_t* /*info*/) {
    return unanswered("nvmlDeviceGetGpuInstanceProfileInfo", device);
}

nvmlReturn_t nvmlDeviceGetGpuInstanceProfileInfoV(nvmlDevice_t device, unsigned int /*profile*/,
                                                  nvmlGpuInstanceProfileInfo_v2_t* /*info*/) {
    return unanswered("nvmlDeviceGetGpuInstanceProfileInfoV", device);
}

nvmlReturn_t nvmlGpmQueryDeviceSupport(nvmlDevice_t device, nvmlGpmSupport_t* gpmSupport) {
    if (lacking("nvmlGpmQueryDeviceSupport")) {
        return NVML_ERROR_FUNCTION_NOT_FOUND;
    }
    std::string label;
    const StandInDevice* d = deviceOf(device, label);
    logCall("nvmlGpmQueryDeviceSupport ", label);
    if (const nvmlReturn_t status = deviceStatus(d); status != NVML_SUCCESS) {
        return status;
    }
    // A device without a GPM statement is "not supported" before the caller's structure is
    // examined.
    if (!d->gpmSupport) {
        return NVML_ERROR_NOT_SUPPORTED;
    }
    // A null pointer and a wrong version get the same answer here, not 2.
    if (gpmSupport == nullptr || gpmSupport->version != NVML_GPM_SUPPORT_VERSION) {
        return NVML_ERROR_ARGUMENT_VERSION_MISMATCH;
    }
    // May be 0: the query then succeeds and says no, and nvmlGpmMigSampleGet turns the device
    // down.
    gpmSupport->isSupportedDevice = *d->gpmSupport;
    return NVML_SUCCESS;
}

// The sample belongs to the caller until nvmlGpmSampleFree. It starts out empty and cannot be used
// for metrics before nvmlGpmMigSampleGet has filled it.
nvmlReturn_t nvmlGpmSampleAlloc(nvmlGpmSample_t* gpmSample) {
    if (lacking("nvmlGpmSampleAlloc")) {
        return NVML_ERROR_FUNCTION_NOT_FOUND;
    }
    logCall("nvmlGpmSampleAlloc");
    if (const nvmlReturn_t status = sessionStatus(); status != NVML_SUCCESS) {
        return status;
    }
    *gpmSample = reinterpret_cast<nvmlGpmSample_t>(new StandInGpmSample);
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlGpmSampleFree(nvmlGpmSample_t gpmSample) {
    if (lacking("nvmlGpmSampleFree")) {
        return NVML_ERROR_FUNCTION_NOT_FOUND;
    }
    logCall("nvmlGpmSampleFree");
    // There is no session check, so samples can be released after nvmlShutdown. Deleting a null
    // pointer does nothing.
    delete reinterpret_cast<StandInGpmSample*>(gpmSample);
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlGpmSampleGet(nvmlDevice_t device, nvmlGpmSample_t /*gpmSample*/) {
    return unanswered("nvmlGpmSampleGet", device);
}

nvmlReturn_t nvmlGpmMigSampleGet(nvmlDevice_t device, unsigned int gpuInstanceId,
                                 nvmlGpmSample_t gpmSample) {
    if (lacking("nvmlGpmMigSampleGet")) {
        return NVML_ERROR_FUNCTION_NOT_FOUND;
    }
    std::string label;
    const StandInDevice* d = deviceOf(device, label);
    logCall("nvmlGpmMigSampleGet ", label, " ", gpuInstanceId);
    if (const nvmlReturn_t status = deviceStatus(d); status != NVML_SUCCESS) {
        return status;
    }
    if (!d->gpmSupport || *d->gpmSupport == 0) {
        return NVML_ERROR_NOT_SUPPORTED;
    }
    // Turns the handle back into the type nvmlGpmSampleAlloc created. The sample is overwritten as
    // a whole below, so one sample can be used again and again. The instance ID is stored as
    // given, without a look at the GPU's MIG devices.
    auto* sample = reinterpret_cast<StandInGpmSample*>(gpmSample);
    if (sample == nullptr) {
        return kInvalidArgument;
    }
    *sample = StandInGpmSample{d, gpuInstanceId, nowMs()};
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlGpmMetricsGet(nvmlGpmMetricsGet_t* metricsGet) {
    if (lacking("nvmlGpmMetricsGet")) {
        return NVML_ERROR_FUNCTION_NOT_FOUND;
    }
    logCall("nvmlGpmMetricsGet");
    if (const nvmlReturn_t status = sessionStatus(); status != NVML_SUCCESS) {
        return status;
    }
    if (metricsGet == nullptr || metricsGet->version != NVML_GPM_METRICS_GET_VERSION) {
        return NVML_ERROR_ARGUMENT_VERSION_MISMATCH;
    }
    const auto* older = reinterpret_cast<const StandInGpmSample*>(metricsGet->sample1);
    const auto* newer = reinterpret_cast<const StandInGpmSample*>(metricsGet->sample2);
    // The pair must come from the same GPU and instance, with sample2 strictly later than sample1.
    // Two samples from the same millisecond are refused, so the interval handed to gpmActivity()
    // is never empty. The limit on numMetrics keeps the loop inside the metrics array.
    if (older == nullptr || newer == nullptr || !older->takenMs || !newer->takenMs ||
        older->device != newer->device || older->gpuInstance != newer->gpuInstance ||
        *newer->takenMs <= *older->takenMs || metricsGet->numMetrics > NVML_GPM_METRIC_MAX) {
        return kInvalidArgument;
    }
    for (unsigned int k = 0; k < metricsGet->numMetrics; ++k) {
        nvmlGpmMetric_t& metric = metricsGet->metrics[k];
        metric.metricInfo = {nullptr, nullptr, nullptr};
        // SM utilization is the one metric provided. Others are marked individually and their
        // value is left as it was, while the call itself still succeeds.
        if (metric.metricId != NVML_GPM_METRIC_SM_UTIL) {
            metric.nvmlReturn = NVML_ERROR_NOT_SUPPORTED;
            continue;
        }
        metric.nvmlReturn = NVML_SUCCESS;
        metric.value =
            gpmActivity(*older->device, older->gpuInstance, *older->takenMs, *newer->takenMs);
    }
    return NVML_SUCCESS;
}

} // extern "C"

// --- Events: one set per nvmlEventSetCreate, the XIDs of the scenario's xid
// lines handed out to the sets that registered their device in time. ---

namespace {

// A set holds the devices registered for XIDs, each with its own place in that device's list, so
// two sets can hand out the same XID independently.
struct StandInEventSet {
    struct Registered {
        const StandInDevice* device = nullptr;
        std::size_t next = 0; // the device's next xid line to hand out
    };
    std::vector<Registered> devices;
};

// The event types the stand-in's devices support: single- and double-bit
// ECC, performance state, critical XID.
constexpr unsigned long long kSupportedEvents = 0x1 | 0x2 | 0x4 | 0x8;
// The one type that produces events here; the other supported types can be registered for but
// nothing arrives.
constexpr unsigned long long kXidEvent = 0x8;
constexpr nvmlReturn_t kTimeout = 10;

// Guards the registrations of all sets, since one thread may register a device while another
// waits.
std::mutex eventSetsLock;

StandInEventSet* eventSetOf(nvmlEventSet_t set) {
    return reinterpret_cast<StandInEventSet*>(set);
}

} // namespace

extern "C" {

// The set belongs to the caller until nvmlEventSetFree.
nvmlReturn_t nvmlEventSetCreate(nvmlEventSet_t* set) {
    logCall("nvmlEventSetCreate");
    if (const nvmlReturn_t status = sessionStatus(); status != NVML_SUCCESS) {
        return status;
    }
    *set = reinterpret_cast<nvmlEventSet_t>(new StandInEventSet);
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetSupportedEventTypes(nvmlDevice_t device, unsigned long long* eventTypes) {
    std::string label;
    const StandInDevice* d = deviceOf(device, label);
    logCall("nvmlDeviceGetSupportedEventTypes ", label);
    if (const nvmlReturn_t status = deviceStatus(d); status != NVML_SUCCESS) {
        return status;
    }
    *eventTypes = kSupportedEvents;
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceRegisterEvents(nvmlDevice_t device, unsigned long long eventTypes,
                                      nvmlEventSet_t set) {
    std::string label;
    const StandInDevice* d = deviceOf(device, label);
    logCall("nvmlDeviceRegisterEvents ", label, " ", eventTypes);
    if (const nvmlReturn_t status = deviceStatus(d); status != NVML_SUCCESS) {
        return status;
    }
    // A single unsupported bit refuses the whole request: 0x18 leaves 0x10 after the mask, and not
    // even its XID bit is registered.
    if ((eventTypes & ~kSupportedEvents) != 0) {
        return NVML_ERROR_NOT_SUPPORTED;
    }
    if ((eventTypes & kXidEvent) != 0) {
        // Only what comes after the registration is recorded.
        const std::uint64_t now = nowMs();
        std::size_t next = 0;
        // Relies on the xid lines being in order of time. With XIDs at 100, 200 and 300 and a
        // registration at 200, next becomes 1: the one due at this very millisecond is still
        // delivered.
        while (next < d->xids.size() && d->xids[next].first < now) {
            ++next;
        }
        const std::lock_guard<std::mutex> held(eventSetsLock);
        eventSetOf(set)->devices.push_back({d, next});
    }
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlEventSetWait_v2(nvmlEventSet_t set, nvmlEventData_t* data,
                                 unsigned int timeoutms) {
    // Unlike the other event calls, a wait is neither logged nor counted.
    if (const nvmlReturn_t status = sessionStatus(); status != NVML_SUCCESS) {
        return status;
    }
    // Sleeps until the next XID is due or the timeout, like a driver's wait;
    // on a clock a test sets by hand, which moves only when set, it looks
    // again every few milliseconds.
    using std::chrono::milliseconds;
    using std::chrono::steady_clock;
    const auto deadline = steady_clock::now() + milliseconds(timeoutms);
    for (;;) {
        std::optional<std::uint64_t> due; // the next XID's time, ms
        {
            // Taken anew for each look and released before the sleep, so that devices can be
            // registered while a wait is under way.
            const std::lock_guard<std::mutex> held(eventSetsLock);
            StandInEventSet::Registered* first = nullptr;
            for (StandInEventSet::Registered& r : eventSetOf(set)->devices) {
                // Finds the earliest XID still to be handed out among the set's devices, skipping
                // those that have run out. The strict comparison gives a tie to the device
                // registered first.
                if (r.next < r.device->xids.size() &&
                    (first == nullptr ||
                     r.device->xids[r.next].first < first->device->xids[first->next].first)) {
                    first = &r;
                }
            }
            if (first != nullptr && first->device->xids[first->next].first <= nowMs()) {
                *data = nvmlEventData_t{};
                data->device =
                    reinterpret_cast<nvmlDevice_t>(const_cast<StandInDevice*>(first->device));
                data->eventType = kXidEvent;
                // Moving next on is what makes each XID arrive once per registration. One event is
                // handed out per call; others already due come at the following calls.
                data->eventData = first->device->xids[first->next++].second;
                data->gpuInstanceId = 0xFFFFFFFF;
                data->computeInstanceId = 0xFFFFFFFF;
                return NVML_SUCCESS;
            }
            if (first != nullptr) {
                // Copied out because first points into the set's vector, which another thread may
                // change once the lock is released.
                due = first->device->xids[first->next].first;
            }
        }
        const auto now = steady_clock::now();
        // Tested after the look, so a timeout of 0 still delivers an XID that is already due.
        if (now >= deadline) {
            return kTimeout;
        }
        auto until = deadline;
        if (startedClock().setMs) {
            until = std::min(until, now + milliseconds(5));
        } else if (due) {
            const std::uint64_t t = nowMs();
            // With an XID due at 1200 and the clock at 1150, the sleep is 50 ms. It may have come
            // due since the look above, and then the difference would wrap around as an unsigned
            // number, hence the 0, which leads straight to another look.
            until = std::min(until, now + milliseconds(*due > t ? *due - t : 0));
        }
        std::this_thread::sleep_until(until);
    }
}

nvmlReturn_t nvmlEventSetFree(nvmlEventSet_t set) {
    logCall("nvmlEventSetFree");
    // The registrations go with the set. No session is needed, so it can be freed after
    // nvmlShutdown.
    delete eventSetOf(set);
    return NVML_SUCCESS;
}

} // extern "C"
