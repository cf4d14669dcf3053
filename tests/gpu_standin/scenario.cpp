#include "scenario.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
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
    } else if (key == "lost") {
        d.lostFrom = w.time();
        s.timeline = true;
    } else {
        return false;
    }
    return true;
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
    } else if (key == "utilization") {
        d.utilization = w.u32();
        if (!w.atEnd()) {
            d.rates.gpu = w.u32();
            d.rates.memory = w.u32();
        }
    } else if (!activityLine(s, d, key, w) &&
               !(key.rfind("compute", 0) == 0 && listLine(s, d.compute, key.substr(7), w)) &&
               !(key.rfind("graphics", 0) == 0 && listLine(s, d.graphics, key.substr(8), w))) {
        throw std::runtime_error("unknown device key: " + key);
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
    } else {
        throw std::runtime_error("unknown instruction: " + key);
    }
    if (!w.atEnd()) {
        throw std::runtime_error("unexpected words at the end");
    }
}

} // namespace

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

std::vector<UtilizationSample> timedSamples(const Scenario& s, const StandInDevice& d,
                                            std::uint64_t nowMs, std::uint64_t epochAtZero,
                                            unsigned long long lastSeen) {
    std::vector<UtilizationSample> samples;
    const auto chosen =
        perPid(d, [&](const BusyPhase& b) { return newestSampleTime(b, nowMs, s.samplePeriod); });
    for (const auto& [t, b] : chosen) {
        const std::uint64_t stamp = epochAtZero + t * 1000;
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

nvmlReturn_t lostStatus(const StandInDevice& d, std::uint64_t nowMs) {
    return nowMs >= d.lostFrom ? kGpuIsLost : NVML_SUCCESS;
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
