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
// How long rows of a process that left the lists still count, under the
// owner it had; how long device time and claims it does not cover yet are
// kept; the most one device sample stands for, at least.
constexpr std::uint64_t kLingerMicros = 15'000'000;
constexpr std::uint64_t kHorizonMicros = 60'000'000;
constexpr std::uint64_t kLongestSampleGapMicros = 2'000'000;
constexpr std::array<nvmlSamplingType_t, kEngines> kSampleTypes = {
    NVML_GPU_UTILIZATION_SAMPLES, NVML_MEMORY_UTILIZATION_SAMPLES, NVML_ENC_UTILIZATION_SAMPLES,
    NVML_DEC_UTILIZATION_SAMPLES};

std::uint64_t micros(std::chrono::steady_clock::duration d) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return us > 0 ? static_cast<std::uint64_t>(us) : 0;
}

// What an energy counter reading adds to the one before, and the reading to
// count the next one from. A counter started again from 0 (a driver reload)
// reads below half the one before: all it reads is new. A reading only a
// little below is the driver's jitter: it adds nothing, and the higher one
// stays the reference, so the energy is never counted twice.
struct EnergyStep {
    std::uint64_t added = 0;
    std::uint64_t reference = 0;
};

EnergyStep energyStep(std::uint64_t before, std::uint64_t read) {
    if (read >= before) {
        return {read - before, read};
    }
    if (read < before / 2) {
        return {read, read};
    }
    return {0, before};
}

// How long after the clock's reading before a step back the driver's time
// stamps may still be of the old clock (what a poll's reads take).
constexpr std::uint64_t kStepSlackMicros = 1'000'000;

} // namespace

Poller::Poller(std::chrono::milliseconds pollInterval, std::chrono::milliseconds usageRetention,
               std::uint8_t ownerLabels, FactsLookUp lookUp)
    : interval_(pollInterval), retention_(usageRetention), ownerLabels_(ownerLabels),
      lookUp_(std::move(lookUp)), backoff_(pollInterval) {}

Poller::~Poller() {
    if (open_) {
        closeSession();
    }
}

Poller::Clock::time_point Poller::nextPoll(Clock::time_point last) const {
    return open_ ? last + interval_ : std::max(retryAt_, last + interval_);
}

bool Poller::open(Collection& c, Clock::time_point now) {
    if (now < retryAt_) {
        c.up = false;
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
        openErrors_ = c.errors;
        retryLater(now);
        return false;
    }
    open_ = true;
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
    closeSession();
    open_ = false;
    retryLater(now);
}

void Poller::retryLater(Clock::time_point now) {
    retryAt_ = now + backoff_;
    backoff_ = std::min(backoff_ * 2, std::max(kLongestBackoff, interval_));
}

OwnerKey Poller::ownerOf(const Device& device, const Known& known) const {
    OwnerKey key;
    key.gpu = device.identity.index;
    key.uuid = device.identity.uuid;
    key.labels = ownerLabels_;
    if (known.osKnows) {
        const auto keep = [this](OwnerLabel label) { return (ownerLabels_ & label) != 0; };
        if (keep(kOwnerUser)) {
            key.user = known.facts.user;
        }
        if (keep(kOwnerSession)) {
            key.session = known.facts.sessionId;
        }
        if (keep(kOwnerPodUid)) {
            key.podUid = known.facts.podUid;
        }
        if (keep(kOwnerContainerId)) {
            key.containerId = known.facts.containerId;
        }
        if (keep(kOwnerSlurmJob)) {
            key.slurmJob = known.facts.slurmJob;
        }
    }
    return key;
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

// The processes of device at this poll (g's, and those that left the lists
// a while ago, for rows that come late) into device.live, each under its
// owner, the owners' memory held credited over span.
void Poller::track(Device& device, const GpuMetrics& g, Clock::time_point now,
                   std::uint64_t nowMicros, std::uint64_t previousPoll, std::uint64_t span) {
    const std::vector<std::uint32_t>& listed = device.detail.listed;
    const std::uint64_t poll = ++device.polls;
    for (const DeviceProcess& p : g.processes) {
        const auto [at, added] = device.live.try_emplace(p.pid);
        Tracked& t = at->second;
        if (!added && !std::binary_search(listed.begin(), listed.end(), p.pid)) {
            // Rows of a process that left the lists: it is still who it was.
            t.leftAt = t.leftAt.value_or(nowMicros);
            t.seenPoll = poll;
            continue;
        }
        const Known& known = known_[p.pid];
        if (known.pending) {
            // No owner until its facts are read: counted from then on. A
            // process tracked before lingers under the owner it had.
            if (added) {
                device.live.erase(at);
            }
            continue;
        }
        const bool seen = !added && t.startTime == known.startTime;
        if (!seen) {
            t = Tracked{};
            t.startTime = known.startTime;
            t.owner = ownerOf(device, known);
            t.claimant = nextClaimant_++;
            t.rows.firstFrom = previousPoll;
            claimants_[t.claimant] = Claimant{nowMicros, {}, t.owner};
        }
        t.leftAt.reset();
        t.seenPoll = poll;
        UsageCounters& counters = usage_.live(t.owner, t.counters, now, nowMicros);
        if (!seen) {
            ++counters.processes;
        }
        UsageBook::creditMemory(counters, p, span);
    }
    // Processes gone from the device linger, for rows that come late.
    for (auto it = device.live.begin(); it != device.live.end();) {
        Tracked& t = it->second;
        if (t.seenPoll != poll) {
            t.leftAt = t.leftAt.value_or(nowMicros);
            if (nowMicros - *t.leftAt > kLingerMicros) {
                it = device.live.erase(it);
                continue;
            }
        }
        ++it;
    }
}

void Poller::credit(Device& device, const GpuMetrics& g, Clock::time_point now,
                    std::uint64_t nowMicros) {
    // Memory held: the time since the device's previous poll, at most two
    // intervals (an outage, a stalled poll); the first poll covers one.
    const std::uint64_t span = device.lastPoll
                                   ? std::min(micros(now - *device.lastPoll), 2 * micros(interval_))
                                   : micros(interval_);
    device.lastPoll = now;
    const std::uint64_t previousPoll = device.lastPollWall.value_or(nowMicros - micros(interval_));
    track(device, g, now, nowMicros, previousPoll, span);
    std::unordered_map<std::uint32_t, Tracked>& live = device.live;
    // Each row claims its percentages of the time it stands for (see
    // usage_rows.h); the device's ledger bounds what is credited.
    device.windows->beginPoll(previousPoll, device.ledger->spacing(Engine::sm),
                              device.ledger->sampled(Engine::sm));
    std::vector<RowClaim>& claims = claims_;
    claims.clear();
    for (const UtilizationSample& row : device.detail.rows) {
        const auto found = live.find(row.pid);
        if (found == live.end()) {
            continue;
        }
        if (const auto from = device.windows->windowStart(found->second.rows, row.timeStamp)) {
            claims.push_back(RowClaim{found->second.claimant,
                                      *from,
                                      row.timeStamp,
                                      {row.smUtil, row.memUtil, row.encUtil, row.decUtil}});
        }
    }
    for (const Credit& c : device.ledger->credit(claims, nowMicros)) {
        const auto found = claimants_.find(c.claimant);
        if (found != claimants_.end()) {
            found->second.lastUsed = nowMicros;
            UsageCounters& counters =
                usage_.live(found->second.owner, found->second.counters, now, nowMicros);
            UsageBook::addBusy(counters, c.busy);
            counters.energyMillijoules += c.energyMillijoules;
        }
    }
    for (const auto& [pid, t] : live) {
        claimants_[t.claimant].lastUsed = nowMicros;
    }
    device.lastPollWall = nowMicros;
}

// The device's own figures of this poll: its utilization samples of every
// engine into its ledger, its energy counter.
void Poller::readDeviceFigures(Device& device, NvmlReads& reads, std::uint64_t nowMicros) {
    if (!device.ledger) {
        device.ledger.emplace(std::max(kLongestSampleGapMicros, 2 * micros(interval_)),
                              kHorizonMicros);
        device.windows.emplace(micros(interval_));
        device.countingSince = nowMicros;
    }
    BusyLedger& ledger = *device.ledger;
    const unsigned int index = device.identity.index;
    for (std::size_t k = 0; k < kEngines && !reads.sessionLost(); ++k) {
        const auto engine = static_cast<Engine>(k);
        const std::uint64_t since = ledger.newest(engine).value_or(nowMicros - micros(interval_));
        auto samples =
            reads.deviceSamples(device.handle, index, kSampleTypes[k], since, device.sampleRoom[k]);
        if (samples) {
            std::erase_if(*samples, [this](const DeviceSample& sample) {
                return sample.timeStamp > stampLimit_;
            });
            ledger.addDeviceSamples(engine, *samples);
        } else {
            ledger.setUnsampled(engine);
        }
    }
    if (reads.sessionLost()) {
        return;
    }
    if (const std::optional<std::uint64_t> read = reads.energy(device.handle, index)) {
        std::uint64_t reference = *read;
        if (device.energyRead) {
            const EnergyStep step = energyStep(*device.energyRead, *read);
            if (step.reference != *read) {
                const std::string gpu = std::to_string(index);
                const std::string was = std::to_string(*device.energyRead);
                const std::string now = std::to_string(*read);
                logMessage(LogLevel::Debug, "energy counter read below the reading before, ignored",
                           {{"gpu", gpu}, {"before_mj", was}, {"read_mj", now}});
            }
            device.energyMillijoules += step.added;
            ledger.addEnergy(step.added);
            reference = step.reference;
        }
        device.energyRead = reference;
    }
}

DeviceUsage Poller::deviceUsage(const Device& device) {
    DeviceUsage u;
    u.gpu = device.identity.index;
    u.uuid = device.identity.uuid;
    u.createdMicros = device.countingSince;
    for (std::size_t k = 0; k < kEngines; ++k) {
        if (device.ledger && device.ledger->sampled(static_cast<Engine>(k))) {
            u.busyPercentMicroseconds[k] = device.ledger->deviceBusy()[k];
        }
    }
    if (device.energyRead) {
        u.energyMillijoules = device.energyMillijoules;
    }
    return u;
}

// The GPU an index shows now takes its own state: the one it left when it
// went away from this or another index, kept by its UUID (so its counters
// never go down), or a fresh one. The state of the GPU it replaces is kept.
void Poller::adopt(Device& device, GpuMetrics fresh) {
    if (fresh.uuid != device.identity.uuid) {
        const nvmlDevice_t handle = device.handle;
        std::string uuid = device.identity.uuid;
        if (!uuid.empty()) {
            away_.insert_or_assign(std::move(uuid), std::move(device));
        }
        const auto found = away_.find(fresh.uuid);
        if (found != away_.end()) {
            const unsigned int was = found->second.identity.index;
            device = std::move(found->second);
            away_.erase(found);
            if (was != fresh.index) {
                device.live.clear(); // its processes' owners name the old index
            }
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
    const std::uint64_t previousPoll = nowMicros - micros(interval_);
    const auto rebase = [&](Device& device) {
        device.lastSeen = 0;
        device.lastPollWall.reset();
        if (device.ledger) {
            device.ledger->restartClock();
        }
        if (device.windows) {
            device.windows.emplace(micros(interval_));
        }
        for (auto& [pid, t] : device.live) {
            t.rows = RowWindows::Process{};
            t.rows.firstFrom = previousPoll;
            if (t.leftAt) {
                t.leftAt = nowMicros;
            }
        }
    };
    for (Device& device : devices_) {
        rebase(device);
    }
    for (auto& [uuid, device] : away_) {
        rebase(device);
    }
    for (auto& [id, claimant] : claimants_) {
        claimant.lastUsed = std::min(claimant.lastUsed, nowMicros);
    }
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
    unsigned long long newest = device.lastSeen;
    if (!reads.readState(device.handle, g, device.lastSeen, true, newest, &device.detail)) {
        return false;
    }
    // Rows stamped after the poll, soon after a step back, are of the old
    // clock: left out, and not counted from.
    std::erase_if(device.detail.rows,
                  [this](const UtilizationSample& row) { return row.timeStamp > stampLimit_; });
    device.lastSeen = std::min<unsigned long long>(newest, stampLimit_);
    readDeviceFigures(device, reads, nowMicros);
    return true;
}

// After every device was read: the processes' identities, the usage
// counters, and the directory of the collection.
void Poller::account(Collection& c, NvmlReads& reads, Clock::time_point now,
                     std::uint64_t nowMicros) {
    const std::vector<std::uint32_t> pids = distinctPids(c.gpus);
    learnProcesses(pids, reads);
    for (GpuMetrics& g : c.gpus) {
        credit(devices_[g.index], g, now, nowMicros);
        c.deviceUsage.push_back(deviceUsage(devices_[g.index]));
    }
    // Owners of rows long credited and no longer tracked are let go.
    std::erase_if(claimants_, [nowMicros](const auto& entry) {
        return entry.second.lastUsed + 2 * kHorizonMicros < nowMicros;
    });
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
    if (open_ || open(c, now)) {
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
            c.gpus.clear();
            close(now);
        } else {
            counters_.fill(c.gpus);
            account(c, reads, now, c.timestampMicroseconds);
        }
    }
    usage_.dropIdle(now, retention_);
    for (const DriverEvent& e : events_.observe(open_, c)) {
        logDriverEvent(e);
    }
    timing.finish();
    return c;
}
