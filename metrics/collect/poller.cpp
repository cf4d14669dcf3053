#include "poller.h"

#include "interpret.h"
#include "log.h"
#include "nvml_library.h"
#include "session.h"

#include <algorithm>
#include <array>
#include <limits>

namespace {

constexpr std::chrono::milliseconds kLongestBackoff{30'000};
constexpr std::array<nvmlSamplingType_t, kEngines> kSampleTypes = {
    NVML_GPU_UTILIZATION_SAMPLES, NVML_MEMORY_UTILIZATION_SAMPLES, NVML_ENC_UTILIZATION_SAMPLES,
    NVML_DEC_UTILIZATION_SAMPLES};

std::uint64_t micros(std::chrono::steady_clock::duration d) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return us > 0 ? static_cast<std::uint64_t>(us) : 0;
}

// How long after the clock's reading before a step back the driver's time
// stamps may still be of the old clock (what a poll's reads take).
constexpr std::uint64_t kStepSlackMicros = 1'000'000;

} // namespace

Poller::Poller(std::chrono::milliseconds pollInterval, std::chrono::milliseconds usageRetention,
               OwnerLabelSet ownerLabels, FactsLookUp lookUp)
    : interval_(pollInterval), retention_(usageRetention), lookUp_(std::move(lookUp)),
      backoff_(pollInterval), accountant_(pollInterval, ownerLabels) {}

Poller::~Poller() {
    eventWatch_.stop();
    if (open_) {
        if (throughput_) {
            throughput_->pause();
        }
        releaseGpm();
        closeSession();
    }
}

Poller::Clock::time_point Poller::nextPoll(Clock::time_point last) const {
    return open_ ? last + interval_ : std::max(retryAt_, last + interval_);
}

bool Poller::open(Collection& c, Clock::time_point now) {
    if (now < retryAt_) {
        c.up = false;
        c.nvmlOpen = false;
        c.errors = openErrors_;
        return false;
    }
    NvmlReads reads(c);
    // A host without the library yet (the driver not installed) gets it
    // looked for again at every attempt.
    libraryOpen_ = libraryOpen_ || openNvmlLibrary(NvmlProgram::metrics);
    std::optional<unsigned int> count;
    if (!libraryOpen_) {
        recordLibraryMissing(c);
    } else {
        count = openSession(reads);
    }
    if (!count) {
        c.nvmlOpen = false;
        openErrors_ = c.errors;
        retryLater(now);
        return false;
    }
    open_ = true;
    ++session_;
    driverVersions_ = readDriverVersions();
    backoff_ = interval_;
    // Devices keep what they carried over (the newest sample taken, the
    // last poll, the live processes) by index until identified again; a
    // one whose UUID then differs takes the state that GPU left, if any.
    // GPUs past the new count keep theirs by UUID, for when they come back.
    for (std::size_t i = *count; i < devices_.size(); ++i) {
        std::string uuid = devices_[i].identity.uuid;
        if (!uuid.empty()) {
            away_.insert_or_assign(std::move(uuid), std::move(devices_[i]));
        }
    }
    devices_.resize(*count);
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        devices_[i].identity.index = static_cast<unsigned int>(i);
        devices_[i].identified = false;
        devices_[i].handle = nullptr;
    }
    return true;
}

void Poller::close(Clock::time_point now) {
    if (throughput_) {
        throughput_->pause();
    }
    eventWatch_.stop(); // its set freed before the shutdown
    watchedGpus_.clear();
    releaseGpm();
    closeSession();
    open_ = false;
    retryLater(now);
}

void Poller::retryLater(Clock::time_point now) {
    retryAt_ = now + backoff_;
    backoff_ = std::min(backoff_ * 2, std::max(kLongestBackoff, interval_));
}

std::vector<std::uint32_t> Poller::toAsk(const std::vector<std::uint32_t>& pids) {
    // The known processes checked in one go; the others, and those whose
    // check says they ended, are asked for.
    watched_.clear();
    for (const std::uint32_t pid : pids) {
        const auto found = known_.find(pid);
        if (found != known_.end() && !found->second.pending) {
            watched_.push_back(pid);
        }
    }
    const std::vector<bool> same = watch_.same(watched_);
    std::vector<std::uint32_t> asking;
    std::size_t next = 0;
    for (const std::uint32_t pid : pids) {
        const bool watched = next < watched_.size() && watched_[next] == pid;
        if (!watched || !same[next]) {
            asking.push_back(pid);
        }
        next += watched ? 1 : 0;
    }
    return asking;
}

void Poller::learnProcesses(const std::vector<std::uint32_t>& pids, NvmlReads& reads) {
    const std::vector<std::uint32_t> asking = toAsk(pids);
    if (asking.empty()) {
        return;
    }
    std::map<std::uint32_t, ProcessFacts> facts;
    const std::vector<std::uint32_t> failed = lookUp_(
        asking, [&facts](std::uint32_t pid, const ProcessFacts& f) { facts.emplace(pid, f); });
    std::vector<std::uint32_t> naming;
    for (const std::uint32_t pid : asking) {
        const auto old = known_.find(pid);
        if (std::binary_search(failed.begin(), failed.end(), pid)) {
            // Unread, so no owner yet: asked again at the next poll. A process
            // known before was asked only because its check said it ended.
            if (old == known_.end() || !old->second.pending) {
                Known k;
                k.pending = true;
                watch_.remove(pid);
                known_[pid] = std::move(k);
                naming.push_back(pid);
            }
            continue;
        }
        const auto f = facts.find(pid);
        const std::uint64_t startTime = f != facts.end() ? f->second.startTime : 0;
        if (old != known_.end() && !old->second.pending && old->second.startTime == startTime) {
            watch_.add(pid, startTime); // the same process: its check could not tell
            continue;
        }
        Known k;
        k.startTime = startTime;
        if (f != facts.end()) {
            k.osKnows = true;
            k.facts = std::move(f->second);
            k.owner = ownerValues(k.facts);
        }
        known_[pid] = std::move(k);
        watch_.add(pid, startTime);
        naming.push_back(pid);
    }
    // NVML's names of the new processes only.
    ProcessDirectory names;
    names.reserve(naming.size());
    reads.names(naming, names);
    for (const std::uint32_t pid : naming) {
        known_[pid].nvmlName = std::string(names.find(pid).name);
    }
}

// The device's own figures of this poll: its utilization samples of every
// engine into its ledger, its energy counter.
void Poller::readDeviceFigures(Device& device, NvmlReads& reads, std::uint64_t nowMicros) {
    const std::string& uuid = device.identity.uuid;
    const unsigned int index = device.identity.index;
    UnitRead figures;
    figures.engines = 0;
    for (std::size_t k = 0; k < kEngines && !reads.sessionLost(); ++k, ++figures.engines) {
        const auto engine = static_cast<Engine>(k);
        const std::uint64_t since =
            accountant_.newestSample(uuid, engine).value_or(nowMicros - micros(interval_));
        auto samples =
            reads.deviceSamples(device.handle, index, kSampleTypes[k], since, device.sampleRoom[k]);
        if (samples) {
            std::erase_if(*samples, [this](const DeviceSample& sample) {
                return sample.timeStamp > stampLimit_;
            });
            samples_[k] = std::move(*samples);
            figures.samples[k] = std::span<const DeviceSample>(samples_[k]);
        }
    }
    if (!reads.sessionLost()) {
        figures.energyMillijoules = reads.energy(device.handle, index);
    }
    if (const auto before = accountant_.read(uuid, figures, nowMicros)) {
        logMessage(LogLevel::Debug, "energy counter read below the reading before, ignored",
                   {{"gpu", std::to_string(index)},
                    {"before_mj", std::to_string(*before)},
                    {"read_mj", std::to_string(figures.energyMillijoules.value_or(0))}});
    }
}

// The GPU an index shows now takes its own reading state: the one it left
// when it went away from this or another index, kept by its UUID, or a fresh
// one (its counters the accountant keeps by UUID). The state of the GPU it
// replaces is kept.
void Poller::adopt(Device& device, GpuMetrics fresh) {
    if (fresh.uuid != device.identity.uuid) {
        const nvmlDevice_t handle = device.handle;
        std::string uuid = device.identity.uuid;
        if (!uuid.empty()) {
            away_.insert_or_assign(std::move(uuid), std::move(device));
        }
        const auto found = away_.find(fresh.uuid);
        if (found != away_.end()) {
            device = std::move(found->second);
            away_.erase(found);
        } else {
            device = Device{};
        }
        device.handle = handle;
    }
    device.identity = std::move(fresh);
    device.identified = true;
}

// The wall clock stepped back: the time stamps kept (the newest sample taken,
// the rows' and the ledger's windows, when processes left) are of the clock
// before the step, and waiting for the driver's stamps to pass them again
// would stall the counters for the step's length. Each device counts on
// from now; the counters stay as they are.
void Poller::rebaseClock(std::uint64_t nowMicros) {
    for (Device& device : devices_) {
        device.lastSeen = 0;
    }
    for (auto& [uuid, device] : away_) {
        device.lastSeen = 0;
    }
    accountant_.restartClock(nowMicros);
}

// One device's poll into g: identified first where it is not yet; false
// when a query failed (the device is then left out of this poll).
bool Poller::pollDevice(Device& device, NvmlReads& reads, std::uint64_t nowMicros, GpuMetrics& g) {
    if (!device.identified) {
        GpuMetrics fresh;
        if (!reads.identify(device.identity.index, device.handle, fresh)) {
            return false;
        }
        adopt(device, std::move(fresh));
    }
    g.index = device.identity.index;
    g.uuid = device.identity.uuid;
    g.name = device.identity.name;
    g.pciBusId = device.identity.pciBusId;
    if (device.lastSeen == 0) {
        device.lastSeen = nowMicros - micros(interval_);
    }
    if (device.migSession != session_) {
        device.gpm.release();
        device.migMode = readMigMode(reads, device.handle, g.index).value_or(false);
        device.migSession = session_;
    }
    g.migMode = device.migMode;
    unsigned long long newest = device.lastSeen;
    if (!reads.readState(device.handle, g, device.lastSeen, true, newest, &device.detail)) {
        return false;
    }
    // Rows stamped after the poll, soon after a step back, are of the old
    // clock: left out, and not counted from.
    std::erase_if(device.detail.rows,
                  [this](const UtilizationSample& row) { return row.timeStamp > stampLimit_; });
    device.lastSeen = std::min<unsigned long long>(newest, stampLimit_);
    readMig(device, reads, g);
    if (reads.sessionLost()) {
        return false;
    }
    if (collectors_.on(Collector::usage)) {
        readDeviceFigures(device, reads, nowMicros);
    }
    if (device.healthSession != session_) {
        device.health = HealthSession{};
        device.healthSession = session_;
    }
    Collectors here = collectors_;
    here.set(Collector::pcie_throughput, false); // read on a thread of its own
    HealthReads(reads, here).read(device.handle, g, device.health);
    return true;
}

// The MIG devices of a GPU in MIG mode, read again at every poll (handles
// do not outlive a reconfiguration), into g; with the usage collector, each
// one's SM activity where GPM measures it.
void Poller::readMig(Device& device, NvmlReads& reads, GpuMetrics& g) {
    device.mig.clear();
    device.migActivity.clear();
    if (!device.migMode) {
        return;
    }
    device.mig = readMigDevices(reads, device.handle, g, collectors_.on(Collector::processes));
    const bool measured = collectors_.on(Collector::usage) && !reads.sessionLost() &&
                          device.gpm.supported(reads, device.handle, g.index);
    std::vector<std::string> present;
    for (MigRead& m : device.mig) {
        present.push_back(m.device.id.uuid);
        m.device.id.measured = measured;
        device.migActivity.push_back(
            measured && !reads.sessionLost()
                ? device.gpm.smActivity(reads, device.handle, g.index, m.device.id)
                : std::nullopt);
        g.mig.push_back(m.device);
    }
    device.gpm.keepOnly(present);
}

// Each MIG device of g as an accounting unit of its own: its SM activity
// (none unmeasured) as its own samples, its processes' memory, and, where
// measured, rows of its processes claiming the activity, shared among them.
void Poller::creditMig(const GpuMetrics& g, Clock::time_point now, std::uint64_t nowMicros) {
    const Device& device = devices_[g.index];
    for (std::size_t k = 0; k < device.mig.size(); ++k) {
        const MigRead& m = device.mig[k];
        const MigIdentity& id = m.device.id;
        UnitRead figures;
        // The first reading (none yet) starts the chain its next one counts from.
        const DeviceSample sample{nowMicros, device.migActivity[k].value_or(0)};
        if (id.measured) {
            figures.samples[static_cast<std::size_t>(Engine::sm)] =
                std::span<const DeviceSample>(&sample, 1);
        }
        (void)accountant_.read(id.uuid, figures, nowMicros);
        const std::vector<UtilizationSample> rows =
            id.measured && device.migActivity[k]
                ? instanceRows(m.listed, nowMicros, *device.migActivity[k])
                : std::vector<UtilizationSample>{};
        UnitPoll unit{g.index, g.uuid, m.device.processes, m.listed, rows};
        unit.mig = &id;
        (void)accountant_.credit(unit, owners_, now, nowMicros);
    }
}

void Poller::releaseGpm() {
    for (Device& device : devices_) {
        device.gpm.release();
    }
    for (auto& [uuid, device] : away_) {
        device.gpm.release();
    }
}

// After every device was read: the processes' identities, the usage
// counters, and the directory of the collection.
void Poller::account(Collection& c, NvmlReads& reads, Clock::time_point now,
                     std::uint64_t nowMicros) {
    const std::vector<std::uint32_t> pids = distinctPids(c.gpus);
    learnProcesses(pids, reads);
    // Without the usage collector nothing is credited (its reads are not made).
    if (collectors_.on(Collector::usage)) {
        owners_.clear();
        owners_.reserve(pids.size());
        for (const std::uint32_t pid : pids) {
            const Known& k = known_[pid];
            owners_.push_back(
                ProcessOwnerFacts{pid, k.startTime, k.pending, k.osKnows ? &k.owner : nullptr});
        }
        for (const GpuMetrics& g : c.gpus) {
            const Device& device = devices_[g.index];
            const UnitPoll unit{g.index, g.uuid, g.processes, device.detail.listed,
                                device.detail.rows};
            c.deviceUsage.push_back(accountant_.credit(unit, owners_, now, nowMicros));
            creditMig(g, now, nowMicros);
        }
        accountant_.endPoll(nowMicros);
    }
    ProcessDirectory& directory = c.processes;
    directory.reserve(pids.size());
    for (const std::uint32_t pid : pids) {
        const Known& k = known_[pid];
        directory.add(pid, k.nvmlName);
        if (k.osKnows) {
            directory.setFacts(pid, k.facts);
        }
    }
    // Processes no device lists any more are forgotten; their time stays
    // with their owners. Every listed one is known by now, so there are
    // such only when more are known than listed.
    if (known_.size() > pids.size()) {
        for (auto it = known_.begin(); it != known_.end();) {
            if (!std::binary_search(pids.begin(), pids.end(), it->first)) {
                watch_.remove(it->first);
                it = known_.erase(it);
            } else {
                ++it;
            }
        }
    }
}

// The throughput the thread read since the last poll into c, and the
// devices read now handed to it for the next.
void Poller::takeThroughput(Collection& c) {
    if (!collectors_.on(Collector::pcie_throughput)) {
        return;
    }
    if (!throughput_) {
        throughput_ = std::make_unique<ThroughputThread>();
    }
    std::vector<ThroughputThread::Device> read;
    for (const GpuMetrics& g : c.gpus) {
        read.push_back({g.index, devices_[g.index].handle});
    }
    ThroughputThread::Round round = throughput_->exchange(std::move(read), session_);
    for (const auto& [gpu, sample] : round.samples) {
        for (GpuMetrics& g : c.gpus) {
            if (g.index == gpu) {
                g.health.push_back(sample);
            }
        }
    }
    for (CollectError& e : round.errors) {
        addError(c.errors, std::move(e));
    }
}

// The GPUs identified in this session watched for events, and the XID
// errors that arrived since the last poll counted.
void Poller::countEvents(Collection& c, Clock::time_point now, std::uint64_t nowMicros) {
    if (!eventHold_) {
        return;
    }
    if (open_) {
        std::vector<EventWatch::Gpu> gpus;
        for (const Device& device : devices_) {
            if (device.identified) {
                gpus.push_back({device.handle, device.identity.index, device.identity.uuid});
            }
        }
        if (!gpus.empty() && gpus != watchedGpus_) {
            watchedGpus_ = gpus;
            eventWatch_.watch(std::move(gpus));
        }
    }
    for (const XidEvent& e : eventWatch_.take()) {
        (void)xids_.count(e.gpu, e.uuid, e.xid, now, nowMicros);
    }
    c.xidErrors = xids_.published(now, *eventHold_);
}

Collection Poller::poll(Clock::time_point now) {
    return poll(now, microsecondsSinceEpoch());
}

Collection Poller::poll(Clock::time_point now, std::uint64_t epochMicros) {
    Collection c;
    CollectionTiming timing(c, epochMicros);
    // After the wall clock stepped back, and until it passes where it was,
    // a driver time stamp after the poll's is of the old clock (a sample
    // still in the driver's buffer): taking it would hold every later one
    // back until the clock reaches it again.
    const std::uint64_t wall = c.timestampMicroseconds;
    if (lastWall_ && wall < *lastWall_) {
        rebaseClock(wall);
        steppedFrom_ = std::max(steppedFrom_.value_or(0), *lastWall_);
    }
    if (steppedFrom_ && wall > *steppedFrom_ + kStepSlackMicros) {
        steppedFrom_.reset();
    }
    stampLimit_ = steppedFrom_ ? wall : std::numeric_limits<std::uint64_t>::max();
    lastWall_ = wall;
    c.collectors = collectors_;
    if (open_ || open(c, now)) {
        c.driver = driverVersions_;
        NvmlReads reads(c);
        for (Device& device : devices_) {
            GpuMetrics g;
            const bool read = pollDevice(device, reads, c.timestampMicroseconds, g);
            if (reads.sessionLost()) {
                break;
            }
            if (read) {
                c.gpus.push_back(std::move(g));
            }
        }
        if (reads.sessionLost()) {
            c.up = false;
            c.nvmlOpen = false;
            c.gpus.clear();
            close(now);
        } else {
            counters_.fill(c.gpus);
            account(c, reads, now, c.timestampMicroseconds);
            takeThroughput(c);
        }
    }
    accountant_.dropIdle(now, retention_);
    countEvents(c, now, c.timestampMicroseconds);
    for (const DriverEvent& e : events_.observe(open_, c)) {
        logDriverEvent(e);
    }
    timing.finish();
    return c;
}
