#include "scenario.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace {

class Words {
  public:
    explicit Words(const std::string& line) : line_(line) {}

    bool atEnd() {
        skipBlanks();
        return at_ >= line_.size() || line_[at_] == '#';
    }

    std::string word() {
        if (atEnd()) {
            throw std::runtime_error("a word is missing");
        }
        if (line_[at_] == '"') {
            return quoted();
        }
        const std::size_t start = at_;
        while (at_ < line_.size() && std::isspace(static_cast<unsigned char>(line_[at_])) == 0) {
            ++at_;
        }
        return line_.substr(start, at_ - start);
    }

    std::uint64_t number() {
        const std::string w = word();
        char* end = nullptr;
        const unsigned long long v = std::strtoull(w.c_str(), &end, 0);
        if (w.empty() || *end != '\0') {
            throw std::runtime_error("not a number: " + w);
        }
        return v;
    }

    unsigned int u32() { return static_cast<unsigned int>(number()); }

    // A time in milliseconds, or "end".
    std::uint64_t time() {
        skipBlanks();
        if (line_.compare(at_, 3, "end") == 0) {
            word();
            return kEndOfTime;
        }
        return number();
    }

    // The number of words left on the line.
    std::size_t remaining() const {
        Words ahead = *this;
        std::size_t n = 0;
        while (!ahead.atEnd()) {
            ahead.word();
            ++n;
        }
        return n;
    }

    unsigned int pid() {
        skipBlanks();
        if (line_.compare(at_, 4, "self") == 0) {
            word();
            return selfProcessId();
        }
        return u32();
    }

    std::optional<std::string> optionalText() {
        if (atEnd()) {
            return std::nullopt;
        }
        return word();
    }

  private:
    void skipBlanks() {
        while (at_ < line_.size() && std::isspace(static_cast<unsigned char>(line_[at_])) != 0) {
            ++at_;
        }
    }

    std::string quoted() {
        std::string text;
        ++at_;
        while (at_ < line_.size() && line_[at_] != '"') {
            char c = line_[at_++];
            if (c == '\\' && at_ < line_.size()) {
                const char e = line_[at_++];
                switch (e) {
                case 'n':
                    c = '\n';
                    break;
                case 'r':
                    c = '\r';
                    break;
                case 't':
                    c = '\t';
                    break;
                case 'x':
                    c = static_cast<char>(std::stoi(line_.substr(at_, 2), nullptr, 16));
                    at_ += 2;
                    break;
                default:
                    c = e;
                    break;
                }
            }
            text.push_back(c);
        }
        if (at_ >= line_.size()) {
            throw std::runtime_error("a text is not closed");
        }
        ++at_;
        return text;
    }

    const std::string& line_;
    std::size_t at_ = 0;
};

// USED of a list entry: bytes, or "na" for NVML's not-available value.
std::uint64_t usedMemory(Words& w) {
    const std::string text = w.word();
    if (text == "na") {
        return NVML_VALUE_NOT_AVAILABLE;
    }
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0') {
        throw std::runtime_error("not a number or na: " + text);
    }
    return v;
}

// FROM TO of a timeline line; FROM must come before TO.
std::pair<std::uint64_t, std::uint64_t> interval(Words& w) {
    const std::uint64_t from = w.time();
    const std::uint64_t to = w.time();
    if (from >= to) {
        throw std::runtime_error("FROM must come before TO");
    }
    return {from, to};
}

// PID FROM TO [USED] of a timed list entry.
TimedEntry timedEntry(Words& w) {
    TimedEntry e;
    e.pid = w.pid();
    std::tie(e.from, e.to) = interval(w);
    if (!w.atEnd()) {
        e.used = usedMemory(w);
    }
    return e;
}

// The keys "compute..." and "graphics..." after their list's name.
bool listLine(Scenario& s, ProcessList& list, const std::string& rest, Words& w) {
    if (rest.empty()) {
        list.status = w.u32();
    } else if (rest == "-process" && w.remaining() > 2) {
        list.timed.push_back(timedEntry(w));
        s.timeline = true;
    } else if (rest == "-process") {
        const unsigned int pid = w.pid();
        list.runs.push_back(ListedRun{pid, 1, usedMemory(w)});
    } else if (rest == "-processes" || rest == "-growth") {
        const unsigned int n = w.u32();
        const unsigned int first = w.pid();
        const ListedRun run{first, n, usedMemory(w)};
        if (rest == "-growth") {
            list.growth = run;
        } else {
            list.runs.push_back(run);
        }
    } else {
        return false;
    }
    return true;
}

// The driver's events on a device, kept in time order.
bool eventLine(StandInDevice& d, const std::string& key, Words& w) {
    if (key != "xid") {
        return false;
    }
    const std::pair<std::uint64_t, std::uint64_t> xid{w.time(), w.number()};
    d.xids.insert(std::upper_bound(d.xids.begin(), d.xids.end(), xid,
                                   [](const auto& a, const auto& b) { return a.first < b.first; }),
                  xid);
    return true;
}

// The keys of what runs on a device: utilization samples, timed processes, busy
// phases and the moment it is lost.
bool activityLine(Scenario& s, StandInDevice& d, const std::string& key, Words& w) {
    if (key == "sample") {
        UtilizationSample sample{};
        sample.pid = w.pid();
        sample.timeStamp = w.number();
        sample.smUtil = w.u32();
        sample.memUtil = w.u32();
        sample.encUtil = w.u32();
        sample.decUtil = w.u32();
        d.samples.push_back(SampleRun{sample});
    } else if (key == "samples") {
        const unsigned int n = w.u32();
        const unsigned int first = w.pid();
        d.samples.push_back(SampleRun{UtilizationSample{first, 0, 0, 0, 0, 0}, n, true});
    } else if (key == "process") {
        d.compute.timed.push_back(timedEntry(w));
        s.timeline = true;
    } else if (key == "busy") {
        BusyPhase b;
        b.pid = w.pid();
        std::tie(b.from, b.to) = interval(w);
        b.sm = w.u32();
        b.mem = w.u32();
        b.enc = w.u32();
        b.dec = w.u32();
        d.busy.push_back(b);
        s.timeline = true;
    } else if (key == "bursts") {
        BusyPhase b;
        b.pid = w.pid();
        b.sm = w.u32();
        b.mem = w.u32();
        b.enc = w.u32();
        b.dec = w.u32();
        do {
            std::tie(b.from, b.to) = interval(w);
            d.busy.push_back(b);
        } while (!w.atEnd());
        s.timeline = true;
    } else if (key == "invisible") {
        BusyPhase b;
        std::tie(b.from, b.to) = interval(w);
        b.sm = w.u32();
        b.mem = w.u32();
        b.enc = w.u32();
        b.dec = w.u32();
        d.invisible.push_back(b);
        s.timeline = true;
    } else if (key == "device-samples") {
        const nvmlReturn_t status = w.u32();
        if (w.atEnd()) {
            d.deviceSamples.fill(status);
        } else {
            const unsigned int type = w.u32();
            if (type < 1 || type > 4) {
                throw std::runtime_error("a sample type is 1 to 4");
            }
            d.deviceSamples[type - 1] = status;
        }
    } else if (key == "power") {
        const std::uint64_t idle = w.number();
        const std::uint64_t peak = w.number();
        if (peak < idle) {
            throw std::runtime_error("PEAK must not be below IDLE");
        }
        d.power = std::make_pair(idle, peak);
    } else if (key == "energy") {
        d.energy = w.u32();
    } else if (key == "energy-reset") {
        d.energyReset = w.time();
    } else if (key == "energy-dip") {
        StandInDevice::EnergyDip dip;
        std::tie(dip.from, dip.to) = interval(w);
        dip.millijoules = w.number();
        d.energyDips.push_back(dip);
    } else if (key == "lost") {
        d.lostFrom = w.time();
        s.timeline = true;
    } else if (key == "absent") {
        d.absent.push_back(interval(w));
        s.timeline = true;
    } else {
        return false;
    }
    return true;
}

// The health keys that hold a number, those that hold a text, and what an
// NVLink link has.
const std::set<std::string, std::less<>> kNumberKeys = {"temperature",
                                                        "memory-temperature",
                                                        "threshold-shutdown",
                                                        "threshold-slowdown",
                                                        "threshold-memory-max",
                                                        "threshold-gpu-max",
                                                        "power-usage",
                                                        "power-limit",
                                                        "power-limit-min",
                                                        "power-limit-max",
                                                        "clock-graphics",
                                                        "clock-sm",
                                                        "clock-memory",
                                                        "clock-video",
                                                        "max-clock-graphics",
                                                        "max-clock-sm",
                                                        "max-clock-memory",
                                                        "max-clock-video",
                                                        "pstate",
                                                        "clock-reasons",
                                                        "supported-reasons",
                                                        "violation-power",
                                                        "violation-thermal",
                                                        "violation-sync-boost",
                                                        "violation-board-limit",
                                                        "violation-low-utilization",
                                                        "violation-reliability",
                                                        "ecc-mode",
                                                        "ecc-corrected-volatile",
                                                        "ecc-corrected-aggregate",
                                                        "ecc-uncorrected-volatile",
                                                        "ecc-uncorrected-aggregate",
                                                        "retired-single-bit",
                                                        "retired-double-bit",
                                                        "retired-pending",
                                                        "remapped-correctable",
                                                        "remapped-uncorrectable",
                                                        "remap-pending",
                                                        "remap-failed",
                                                        "pcie-generation",
                                                        "pcie-width",
                                                        "pcie-max-generation",
                                                        "pcie-max-width",
                                                        "pcie-replays",
                                                        "pcie-tx-throughput",
                                                        "pcie-rx-throughput",
                                                        "pcie-sent-bytes",
                                                        "pcie-received-bytes",
                                                        "persistence-mode",
                                                        "compute-mode",
                                                        "mig-mode"};
const std::set<std::string, std::less<>> kTextKeys = {"vbios", "serial", "part-number"};
const std::set<std::string, std::less<>> kLinkKeys = {
    "up", "replay", "recovery", "crc-flit", "crc-data", "ecc-data", "sent", "received"};
const std::set<std::string, std::less<>> kSystemNumberKeys = {"cuda-version"};
const std::set<std::string, std::less<>> kSystemTextKeys = {"driver-version", "nvml-version"};

const std::set<std::string, std::less<>> kCallNames = {
#define KORVANE_NVML_NAME(name, result, parameters, arguments, needed) #name,
    KORVANE_NVML_CALLS(KORVANE_NVML_NAME)
#undef KORVANE_NVML_NAME
};

std::uint64_t numberOf(const std::string& text) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0') {
        throw std::runtime_error("not a number: " + text);
    }
    return v;
}

// The key that begins with first, with its fan or link words: as written,
// or empty for no health key.
std::string healthKey(const std::string& first, Words& w, bool system) {
    if (system) {
        return (kSystemNumberKeys.contains(first) || kSystemTextKeys.contains(first)) ? first : "";
    }
    if (kNumberKeys.contains(first) || kTextKeys.contains(first)) {
        return first;
    }
    if (first == "fan") {
        return "fan " + std::to_string(w.u32());
    }
    if (first == "nvlink") {
        const unsigned int link = w.u32();
        const std::string what = w.word();
        if (!kLinkKeys.contains(what)) {
            throw std::runtime_error("an NVLink link has no " + what);
        }
        return "nvlink " + std::to_string(link) + " " + what;
    }
    return "";
}

// A health line after its first word: a value, a fails line or (on a device)
// a throttle phase. False when first begins none.
bool healthLine(HealthLines& h, const std::string& first, Words& w, bool system) {
    if (first == "throttle" && !system) {
        ThrottlePhase phase;
        std::tie(phase.from, phase.to) = interval(w);
        phase.mask = w.number();
        h.throttles.push_back(phase);
        return true;
    }
    if (first == "fails") {
        const std::string target = w.word();
        if (kCallNames.contains(target)) {
            if (system != (target.rfind("nvmlSystem", 0) == 0)) {
                throw std::runtime_error(
                    target + (system ? " is a device's call" : " is the system's call"));
            }
            h.callFails[target] = w.u32();
            return true;
        }
        const std::string key = healthKey(target, w, system);
        if (key.empty()) {
            throw std::runtime_error("no call or key " + target);
        }
        h.keys[key].fails = w.u32();
        return true;
    }
    const std::string key = healthKey(first, w, system);
    if (key.empty()) {
        return false;
    }
    HealthKey& k = h.keys[key];
    if (kTextKeys.contains(key) || kSystemTextKeys.contains(key)) {
        k.text = w.word();
        return true;
    }
    const std::string how = w.word();
    HealthLine line;
    if (how == "at") {
        line.from = line.to = w.number();
        line.start = line.end = w.number();
    } else if (how == "ramp") {
        std::tie(line.from, line.to) = interval(w);
        line.start = w.number();
        line.end = w.number();
    } else {
        line.start = line.end = numberOf(how);
    }
    k.lines.push_back(line);
    return true;
}

std::string padded(std::uint64_t n, std::size_t width) {
    std::string text = std::to_string(n);
    return std::string(text.size() < width ? width - text.size() : 0, '0') + text;
}

// The MIG and GPM keys of device index.
void migLine(Scenario& s, StandInDevice& d, unsigned int index, const std::string& key, Words& w) {
    if (key == "mig") {
        StandInMig m;
        m.device = index;
        m.slot = w.u32();
        if (m.slot >= 64) {
            throw std::runtime_error("a MIG slot is 0 to 63");
        }
        m.gpuInstance = w.u32();
        m.computeInstance = w.u32();
        m.gpuSlices = w.u32();
        m.computeSlices = w.u32();
        m.mib = w.number();
        std::tie(m.from, m.to) = interval(w);
        m.uuid = "MIG-" + padded(index, 8) + "-" + padded(m.gpuInstance, 4) + "-" +
                 padded(m.computeInstance, 4) + "-" + padded(m.slot, 4) + "-" +
                 padded(d.mig.size(), 12);
        d.mig.push_back(std::move(m));
    } else if (key == "mig-process") {
        MigProcess p;
        p.slot = w.u32();
        p.entry = timedEntry(w);
        d.migProcesses.push_back(p);
    } else if (key == "gpm-support") {
        d.gpmSupport = w.u32();
    } else if (key == "gpm") {
        GpmPhase g;
        g.gpuInstance = w.u32();
        std::tie(g.from, g.to) = interval(w);
        g.sm = w.u32();
        if (g.sm > 100) {
            throw std::runtime_error("SM activity is 0 to 100");
        }
        d.gpm.push_back(g);
    } else {
        throw std::runtime_error("unknown device key: " + key);
    }
    s.timeline = true;
}

void deviceLine(Scenario& s, Words& w) {
    const unsigned int index = w.u32();
    if (index > 1024) {
        throw std::runtime_error("device index out of range");
    }
    if (s.devices.size() <= index) {
        s.devices.resize(index + 1);
    }
    StandInDevice& d = s.devices[index];
    const std::string key = w.word();
    if (key == "handle") {
        d.handle = w.u32();
    } else if (key == "name") {
        d.name = w.u32();
        d.nameText = w.optionalText().value_or(d.nameText);
    } else if (key == "pci") {
        d.pci = w.u32();
        d.busId = w.optionalText().value_or(d.busId);
    } else if (key == "memory") {
        d.memory = w.u32();
        if (!w.atEnd()) {
            d.total = w.number();
            d.free = w.number();
            d.used = w.number();
        }
    } else if (key == "sizing") {
        d.sizing = w.u32();
        if (!w.atEnd()) {
            d.sizingCount = w.u32();
        }
    } else if (key == "filling") {
        d.filling = w.u32();
        if (!w.atEnd()) {
            d.fillingCount = w.u32();
        }
    } else if (key == "uuid") {
        d.uuid = w.u32();
        if (auto text = w.optionalText()) {
            d.uuidText = std::move(text);
        }
    } else if (key == "mig" || key == "mig-process" || key == "gpm" || key == "gpm-support") {
        migLine(s, d, index, key, w);
    } else if (key == "utilization") {
        d.utilization = w.u32();
        if (!w.atEnd()) {
            d.rates.gpu = w.u32();
            d.rates.memory = w.u32();
        }
    } else if (!activityLine(s, d, key, w) && !healthLine(d.health, key, w, false) &&
               !eventLine(d, key, w) &&
               !(key.rfind("compute", 0) == 0 && listLine(s, d.compute, key.substr(7), w)) &&
               !(key.rfind("graphics", 0) == 0 && listLine(s, d.graphics, key.substr(8), w))) {
        throw std::runtime_error("unknown device key: " + key);
    }
}

// The keys of how the driver keeps and answers records, and of which
// functions it has.
void recordLine(Scenario& s, const std::string& key, Words& w) {
    if (key == "driver-symbols") {
        s.driverSymbols = w.u32();
        if (s.driverSymbols != 470 && s.driverSymbols != 535) {
            throw std::runtime_error("driver-symbols is 470 or 535");
        }
        return;
    }
    if (key == "rows") {
        const std::string how = w.word();
        if (how != "newest" && how != "average") {
            throw std::runtime_error("rows are newest or average");
        }
        s.records.average = how == "average";
        s.records.given = true;
        s.timeline = true;
    } else if (key == "records") {
        const std::string how = w.word();
        if (how == "every-period") {
            s.records.irregularMin.reset();
        } else if (how == "irregular") {
            const std::uint64_t low = w.number();
            const std::uint64_t high = w.number();
            if (low == 0 || high < low) {
                throw std::runtime_error("irregular MIN MAX: 0 < MIN <= MAX");
            }
            s.records.irregularMin = low;
            s.records.irregularMax = high;
        } else {
            throw std::runtime_error("records are every-period or irregular MIN MAX");
        }
        s.records.given = true;
        s.timeline = true;
    } else if (key == "device-buffer") {
        s.deviceBuffer = w.u32();
        if (s.deviceBuffer == 0) {
            throw std::runtime_error("the device buffer must hold a sample");
        }
    }
}

void parseLine(Scenario& s, const std::string& line, bool& countSet) {
    Words w(line);
    if (w.atEnd()) {
        return;
    }
    const std::string key = w.word();
    if (key == "init") {
        s.init = w.u32();
    } else if (key == "shutdown") {
        s.shutdown = w.u32();
    } else if (key == "count") {
        s.countStatus = w.u32();
        if (!w.atEnd()) {
            s.count = w.u32();
            countSet = true;
        }
    } else if (key == "device") {
        deviceLine(s, w);
    } else if (key == "process") {
        const unsigned int pid = w.pid();
        StandInProcess p;
        p.status = w.u32();
        p.name = w.optionalText().value_or("");
        s.processes[pid] = p;
    } else if (key == "processes") {
        const unsigned int n = w.u32();
        const unsigned int first = w.pid();
        const unsigned int status = w.u32();
        s.processRuns.push_back(ProcessRun{first, n, status});
    } else if (key == "sample-period") {
        s.samplePeriod = w.number();
        if (s.samplePeriod == 0) {
            throw std::runtime_error("the sample period must be above 0");
        }
        s.timeline = true;
    } else if (key == "clock-offset") {
        s.clockOffset = w.number();
        s.timeline = true;
    } else if (key == "rows" || key == "records" || key == "device-buffer" ||
               key == "driver-symbols") {
        recordLine(s, key, w);
    } else if (key == "outage") {
        Outage o;
        std::tie(o.from, o.to) = interval(w);
        if (!w.atEnd()) {
            o.after = w.u32();
        }
        s.outages.push_back(o);
        s.timeline = true;
    } else if (key == "hang") {
        s.hangs.push_back(interval(w));
        s.timeline = true;
    } else if (key == "clock-step") {
        const std::uint64_t at = w.number();
        s.clockStep = std::make_pair(at, w.number());
        s.timeline = true;
    } else if (!healthLine(s.system, key, w, true)) {
        throw std::runtime_error("unknown instruction: " + key);
    }
    if (!w.atEnd()) {
        throw std::runtime_error("unexpected words at the end");
    }
}

} // namespace

std::vector<TimedEntry> migEntries(const StandInDevice& d, const StandInMig& m,
                                   std::uint64_t nowMs) {
    std::vector<TimedEntry> entries;
    for (const MigProcess& p : d.migProcesses) {
        if (p.slot == m.slot && p.entry.holds(nowMs)) {
            entries.push_back(p.entry);
        }
    }
    return entries;
}

double gpmActivity(const StandInDevice& d, unsigned int gi, std::uint64_t from, std::uint64_t to) {
    if (to <= from) {
        return 0;
    }
    double busy = 0;
    for (const GpmPhase& g : d.gpm) {
        const std::uint64_t a = std::max(from, g.from);
        const std::uint64_t b = std::min(to, g.to);
        if (g.gpuInstance == gi && a < b) {
            busy += static_cast<double>(b - a) * g.sm;
        }
    }
    return busy / static_cast<double>(to - from);
}

std::optional<std::uint64_t> healthValue(const HealthLines& h, const std::string& key,
                                         std::uint64_t nowMs) {
    const auto found = h.keys.find(key);
    if (found == h.keys.end() || found->second.lines.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const HealthLine& line : found->second.lines) {
        if (line.from > nowMs) {
            continue;
        }
        if (nowMs >= line.to) {
            value = line.end;
        } else {
            // Within a ramp: from start towards end, in proportion to the
            // time gone by, rounded down.
            const long double part = static_cast<long double>(nowMs - line.from) /
                                     static_cast<long double>(line.to - line.from);
            const long double start = static_cast<long double>(line.start);
            const long double end = static_cast<long double>(line.end);
            value = static_cast<std::uint64_t>(std::floor(start + (end - start) * part));
        }
    }
    return value;
}

nvmlReturn_t healthStatus(const HealthLines& h, const std::string& call,
                          const std::vector<std::string>& keys) {
    if (const auto failed = h.callFails.find(call); failed != h.callFails.end()) {
        return failed->second;
    }
    bool given = false;
    for (const std::string& key : keys) {
        const auto found = h.keys.find(key);
        if (found == h.keys.end()) {
            continue;
        }
        if (found->second.fails) {
            return *found->second.fails;
        }
        given = given || !found->second.lines.empty() || found->second.text.has_value();
    }
    return given ? NVML_SUCCESS : NVML_ERROR_NOT_SUPPORTED;
}

std::optional<std::uint64_t> clockReasons(const HealthLines& h, std::uint64_t nowMs) {
    std::optional<std::uint64_t> mask = healthValue(h, "clock-reasons", nowMs);
    for (const ThrottlePhase& phase : h.throttles) {
        mask = mask.value_or(0) | (phase.from <= nowMs && nowMs < phase.to ? phase.mask : 0);
    }
    return mask;
}

unsigned int fanCount(const HealthLines& h) {
    unsigned int count = 0;
    for (const auto& [key, lines] : h.keys) {
        if (key.rfind("fan ", 0) == 0 && !lines.lines.empty()) {
            count = std::max(count, static_cast<unsigned int>(numberOf(key.substr(4))) + 1);
        }
    }
    return count;
}

UtilizationSample SampleRun::at(unsigned int k) const {
    if (!madeUp) {
        return first;
    }
    return UtilizationSample{first.pid + k, 1700000000000000ULL + k, k % 101, (k * 7) % 101, k % 13,
                             k % 17};
}

unsigned int StandInDevice::sampleCount() const {
    unsigned int n = 0;
    for (const SampleRun& run : samples) {
        n += run.count;
    }
    return n;
}

void StandInDevice::copySamples(UtilizationSample* out, unsigned int n) const {
    for (const SampleRun& run : samples) {
        for (unsigned int k = 0; k < run.count && n > 0; ++k, --n) {
            *out++ = run.at(k);
        }
    }
}

unsigned int ProcessList::size(unsigned int callIndex, std::uint64_t nowMs) const {
    unsigned int n = growth.count * callIndex;
    for (const ListedRun& run : runs) {
        n += run.count;
    }
    for (const TimedEntry& e : timed) {
        n += e.holds(nowMs) ? 1 : 0;
    }
    return n;
}

void ProcessList::copy(nvmlProcessInfo_v2_t* out, unsigned int n, unsigned int callIndex,
                       std::uint64_t nowMs) const {
    constexpr std::uint32_t kNoInstance = ~std::uint32_t{0};
    const auto put = [&](const ListedRun& run, unsigned int count) {
        for (unsigned int k = 0; k < count && n > 0; ++k, --n) {
            *out++ = nvmlProcessInfo_v2_t{run.first + k, run.used, kNoInstance, kNoInstance};
        }
    };
    for (const ListedRun& run : runs) {
        put(run, run.count);
    }
    put(growth, growth.count * callIndex);
    for (const TimedEntry& e : timed) {
        if (n > 0 && e.holds(nowMs)) {
            *out++ = nvmlProcessInfo_v2_t{e.pid, e.used, kNoInstance, kNoInstance};
            --n;
        }
    }
}

namespace {

// The newest multiple of period at or before nowMs within b, if any.
std::optional<std::uint64_t> newestSampleTime(const BusyPhase& b, std::uint64_t nowMs,
                                              std::uint64_t period) {
    if (b.from > nowMs) {
        return std::nullopt;
    }
    const std::uint64_t last = nowMs < b.to ? nowMs : b.to - 1;
    const std::uint64_t t = last / period * period;
    if (t < b.from) {
        return std::nullopt;
    }
    return t;
}

// One sample per PID, in the order of the PIDs' first busy lines: the phase
// pick(phase) gives a time for, the newest such time, the later line on a tie.
template <typename Pick>
std::vector<std::pair<std::uint64_t, const BusyPhase*>> perPid(const StandInDevice& d, Pick pick) {
    std::vector<std::pair<std::uint64_t, const BusyPhase*>> chosen;
    std::map<unsigned int, std::size_t> slot;
    for (const BusyPhase& b : d.busy) {
        const auto [at, added] = slot.try_emplace(b.pid, chosen.size());
        if (added) {
            chosen.emplace_back(0, nullptr);
        }
        const std::optional<std::uint64_t> t = pick(b);
        auto& [time, phase] = chosen[at->second];
        if (t && (phase == nullptr || *t >= time)) {
            time = *t;
            phase = &b;
        }
    }
    return chosen;
}

} // namespace

namespace {

// The length of [a, b) within [from, to).
std::uint64_t overlap(std::uint64_t a, std::uint64_t b, std::uint64_t from, std::uint64_t to) {
    const std::uint64_t low = a > from ? a : from;
    const std::uint64_t high = b < to ? b : to;
    return high > low ? high - low : 0;
}

std::array<std::uint32_t, 4> percentsOf(const BusyPhase& b) {
    return {b.sm, b.mem, b.enc, b.dec};
}

// The busy share of [a, b) the phases given fill, per field, in percent
// (rounded; summed over the phases, so it may pass 100).
template <typename Holds>
std::array<std::uint32_t, 4> shareOf(const std::vector<BusyPhase>& phases, std::uint64_t a,
                                     std::uint64_t b, Holds holds) {
    std::array<std::uint64_t, 4> sum{};
    for (const BusyPhase& p : phases) {
        if (!holds(p)) {
            continue;
        }
        const std::uint64_t o = overlap(a, b, p.from, p.to);
        const auto percent = percentsOf(p);
        for (std::size_t k = 0; k < 4; ++k) {
            sum[k] += std::uint64_t{percent[k]} * o;
        }
    }
    std::array<std::uint32_t, 4> share{};
    for (std::size_t k = 0; k < 4; ++k) {
        share[k] = static_cast<std::uint32_t>((sum[k] + (b - a) / 2) / (b - a));
    }
    return share;
}

// The gap after record i of pid: MIN to MAX, the same for every run.
std::uint64_t irregularGap(const RecordModel& m, unsigned int pid, std::uint64_t i) {
    std::uint64_t x = (std::uint64_t{pid} << 32) ^ (i * 0x9E3779B97F4A7C15ULL);
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBULL;
    x ^= x >> 31;
    return *m.irregularMin + x % (m.irregularMax - *m.irregularMin + 1);
}

} // namespace

std::uint64_t epochAt(const Scenario& s, std::uint64_t epochAtZero, std::uint64_t t) {
    return s.clockStep && t >= s.clockStep->first ? epochAtZero - s.clockStep->second * 1000
                                                  : epochAtZero;
}

namespace {

std::uint64_t stampOf(const Scenario& s, std::uint64_t epochAtZero, std::uint64_t t) {
    return epochAt(s, epochAtZero, t) + t * 1000;
}

} // namespace

std::vector<Record> recordsOf(const Scenario& s, const StandInDevice& d, unsigned int pid,
                              std::uint64_t nowMs) {
    std::vector<Record> records;
    std::uint64_t first = kEndOfTime;
    std::uint64_t last = 0;
    for (const BusyPhase& b : d.busy) {
        if (b.pid == pid) {
            first = std::min(first, b.from);
            last = std::max(last, b.to);
        }
    }
    if (first == kEndOfTime || first > nowMs) {
        return records;
    }
    const auto mine = [pid](const BusyPhase& b) { return b.pid == pid; };
    if (!s.records.irregularMin) {
        // Every multiple t of the period after a busy stretch of (t - period, t].
        const std::uint64_t p = s.samplePeriod;
        for (std::uint64_t t = (first / p + 1) * p; t <= nowMs && t - p < last; t += p) {
            const auto share = shareOf(d.busy, t - p, t, mine);
            if (share[0] + share[1] + share[2] + share[3] > 0) {
                records.push_back(Record{t, share});
            }
        }
        return records;
    }
    std::uint64_t previous = first;
    for (std::uint64_t i = 0;; ++i) {
        const std::uint64_t t = previous + irregularGap(s.records, pid, i);
        if (t > nowMs || previous >= last) {
            break;
        }
        const auto share = shareOf(d.busy, previous, t, mine);
        if (share[0] + share[1] + share[2] + share[3] > 0) {
            records.push_back(Record{t, share});
        }
        previous = t;
    }
    return records;
}

std::vector<nvmlSample_t> deviceSamples(const Scenario& s, const StandInDevice& d,
                                        unsigned int type, std::uint64_t nowMs,
                                        std::uint64_t epochAtZero, unsigned long long lastSeen) {
    std::vector<nvmlSample_t> samples;
    const std::uint64_t period = s.samplePeriod;
    const std::uint64_t newest = nowMs / period;
    std::uint64_t k = newest >= s.deviceBuffer ? newest - s.deviceBuffer + 1 : 1;
    if (lastSeen >= epochAtZero && !s.clockStep) {
        k = std::max<std::uint64_t>(k, (lastSeen - epochAtZero) / 1000 / period);
    }
    const auto any = [](const BusyPhase&) { return true; };
    for (k = std::max<std::uint64_t>(k, 1); k <= newest; ++k) {
        const std::uint64_t t = k * period;
        if (stampOf(s, epochAtZero, t) <= lastSeen) {
            continue;
        }
        const auto busy = shareOf(d.busy, t - period, t, any);
        const auto hidden = shareOf(d.invisible, t - period, t, any);
        const std::uint32_t v = std::min<std::uint32_t>(100, busy[type - 1] + hidden[type - 1]);
        nvmlSample_t sample{};
        sample.timeStamp = stampOf(s, epochAtZero, t);
        sample.sampleValue.uiVal = v;
        samples.push_back(sample);
    }
    return samples;
}

namespace {

// The energy since clock 0, millijoules.
std::uint64_t energySinceZero(const Scenario& s, const StandInDevice& d, std::uint64_t nowMs) {
    const auto [idle, peak] = *d.power;
    const auto any = [](const BusyPhase&) { return true; };
    std::uint64_t busyPercentMs = 0; // the GPU's utilization over the periods up to now
    const std::uint64_t period = s.samplePeriod;
    for (std::uint64_t t = period; t <= nowMs; t += period) {
        const auto busy = shareOf(d.busy, t - period, t, any);
        const auto hidden = shareOf(d.invisible, t - period, t, any);
        busyPercentMs += std::min<std::uint64_t>(100, busy[0] + hidden[0]) * period;
    }
    return idle * nowMs + (peak - idle) * busyPercentMs / 100; // W x ms = mJ
}

} // namespace

std::uint64_t energyAt(const Scenario& s, const StandInDevice& d, std::uint64_t nowMs) {
    if (!d.power) {
        return 0;
    }
    std::uint64_t energy = energySinceZero(s, d, nowMs);
    if (d.energyReset && nowMs >= *d.energyReset) {
        energy -= energySinceZero(s, d, *d.energyReset);
    }
    for (const StandInDevice::EnergyDip& dip : d.energyDips) {
        if (dip.from <= nowMs && nowMs < dip.to) {
            energy -= std::min(energy, dip.millijoules);
        }
    }
    return energy;
}

std::vector<UtilizationSample> timedSamples(const Scenario& s, const StandInDevice& d,
                                            std::uint64_t nowMs, std::uint64_t epochAtZero,
                                            unsigned long long lastSeen) {
    std::vector<UtilizationSample> samples;
    if (s.records.given) {
        // Of every PID in the order of its first busy line, its newest record
        // newer than lastSeen, or the mean of them.
        std::vector<unsigned int> pids;
        for (const BusyPhase& b : d.busy) {
            if (std::find(pids.begin(), pids.end(), b.pid) == pids.end()) {
                pids.push_back(b.pid);
            }
        }
        for (const unsigned int pid : pids) {
            std::vector<Record> records = recordsOf(s, d, pid, nowMs);
            std::erase_if(
                records, [&](const Record& r) { return stampOf(s, epochAtZero, r.t) <= lastSeen; });
            if (records.empty()) {
                continue;
            }
            std::array<std::uint64_t, 4> sum{};
            const std::size_t n = s.records.average ? records.size() : 1;
            for (std::size_t i = records.size() - n; i < records.size(); ++i) {
                for (std::size_t k = 0; k < 4; ++k) {
                    sum[k] += records[i].percent[k];
                }
            }
            const auto mean = [&](std::size_t k) {
                return static_cast<std::uint32_t>((sum[k] + n / 2) / n);
            };
            samples.push_back(UtilizationSample{pid, stampOf(s, epochAtZero, records.back().t),
                                                mean(0), mean(1), mean(2), mean(3)});
        }
        return samples;
    }
    const auto chosen =
        perPid(d, [&](const BusyPhase& b) { return newestSampleTime(b, nowMs, s.samplePeriod); });
    for (const auto& [t, b] : chosen) {
        const std::uint64_t stamp = stampOf(s, epochAtZero, t);
        if (b != nullptr && stamp > lastSeen) {
            samples.push_back(UtilizationSample{b->pid, stamp, b->sm, b->mem, b->enc, b->dec});
        }
    }
    return samples;
}

nvmlUtilization_t timedRates(const Scenario& s, const StandInDevice& d, std::uint64_t nowMs) {
    const std::uint64_t t = nowMs / s.samplePeriod * s.samplePeriod;
    const auto chosen = perPid(d, [&](const BusyPhase& b) {
        return b.holds(t) ? std::optional<std::uint64_t>(t) : std::nullopt;
    });
    std::uint64_t gpu = 0;
    std::uint64_t memory = 0;
    for (const auto& [time, b] : chosen) {
        if (b != nullptr) {
            gpu += b->sm;
            memory += b->mem;
        }
    }
    return nvmlUtilization_t{static_cast<std::uint32_t>(gpu < 100 ? gpu : 100),
                             static_cast<std::uint32_t>(memory < 100 ? memory : 100)};
}

std::uint64_t hangWait(const Scenario& s, std::uint64_t nowMs) {
    constexpr std::uint64_t kDay = std::uint64_t{24} * 60 * 60 * 1000; // "end": for a day
    std::uint64_t until = nowMs;
    for (const auto& [from, to] : s.hangs) {
        if (from <= nowMs && nowMs < to) {
            until = std::max(until, to == kEndOfTime ? nowMs + kDay : to);
        }
    }
    return until - nowMs;
}

nvmlReturn_t outageStatus(const Scenario& s, std::uint64_t nowMs,
                          std::optional<std::uint64_t> sessionBegan) {
    nvmlReturn_t after = NVML_SUCCESS;
    std::uint64_t latestEnd = 0;
    for (const Outage& o : s.outages) {
        if (o.from <= nowMs && nowMs < o.to) {
            return kDriverNotLoaded;
        }
        // The session outlived this outage: the latest such one answers.
        if (sessionBegan && *sessionBegan < o.to && o.to <= nowMs && o.to >= latestEnd) {
            latestEnd = o.to;
            after = o.after;
        }
    }
    return after;
}

namespace {

bool absentAt(const StandInDevice& d, std::uint64_t nowMs) {
    return std::ranges::any_of(
        d.absent, [nowMs](const auto& span) { return span.first <= nowMs && nowMs < span.second; });
}

} // namespace

nvmlReturn_t lostStatus(const StandInDevice& d, std::uint64_t nowMs) {
    return nowMs >= d.lostFrom || absentAt(d, nowMs) ? kGpuIsLost : NVML_SUCCESS;
}

unsigned int presentCount(const Scenario& s, std::uint64_t nowMs) {
    for (unsigned int i = 0; i < s.count && i < s.devices.size(); ++i) {
        if (absentAt(s.devices[i], nowMs)) {
            return i;
        }
    }
    return s.count;
}

StandInProcess Scenario::process(unsigned int pid) const {
    const auto found = processes.find(pid);
    if (found != processes.end()) {
        return found->second;
    }
    for (auto run = processRuns.rbegin(); run != processRuns.rend(); ++run) {
        if (pid - run->first < run->count) {
            return StandInProcess{run->status, "process-" + std::to_string(pid)};
        }
    }
    return StandInProcess{kNotFound, ""};
}

Scenario loadScenario(const char* path) {
    std::ifstream file;
    if (path != nullptr) {
        file.open(path, std::ios::binary);
    }
    if (!file) {
        Scenario s;
        s.init = kDriverNotLoaded; // no driver
        return s;
    }
    return parseScenario(file, path);
}

Scenario parseScenario(std::istream& in, const char* name) {
    Scenario s;
    bool countSet = false;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        try {
            parseLine(s, line, countSet);
        } catch (const std::exception& e) {
            (void)std::fprintf(stderr, "nvml stand-in: %s:%d: %s\n", name, number, e.what());
            s.init = 999;
            return s;
        }
    }
    if (!countSet) {
        s.count = static_cast<unsigned int>(s.devices.size());
    }
    for (std::size_t i = 0; i < s.devices.size(); ++i) {
        if (!s.devices[i].uuidText) {
            char text[64];
            (void)std::snprintf(text, sizeof text, "GPU-00000000-0000-0000-0000-%012zu", i);
            s.devices[i].uuidText = text;
        }
        StandInDevice& d = s.devices[i];
        d.timedSamples = s.timeline && d.samples.empty() && !d.sizing && !d.filling;
        d.timedRates = s.timeline && !d.utilization;
    }
    return s;
}

const char* standInErrorText(nvmlReturn_t status) {
    switch (status) {
    case 0:
        return "Success";
    case 1:
        return "Uninitialized";
    case 2:
        return "Invalid Argument";
    case 3:
        return "Not Supported";
    case 4:
        return "Insufficient Permissions";
    case 5:
        return "Already Initialized";
    case 6:
        return "Not Found";
    case 7:
        return "Insufficient Size";
    case 8:
        return "Insufficient External Power";
    case 9:
        return "Driver Not Loaded";
    case 10:
        return "Timeout";
    case 15:
        return "GPU is lost";
    case 999:
        return "Unknown Error";
    default:
        break;
    }
    // Any other number gets a text of its own, kept for the library's life.
    static std::mutex lock;
    static std::map<nvmlReturn_t, std::string> others;
    const std::lock_guard<std::mutex> held(lock);
    auto [it, added] = others.try_emplace(status, "Stand-in status " + std::to_string(status));
    (void)added;
    return it->second.c_str();
}
