#include "usage_accountant.h"

#include <algorithm>

namespace {

// How long rows of a process that left the lists still count, under the
// owner it had; how long device time and claims it does not cover yet are
// kept; the most one device sample stands for, at least.
constexpr std::uint64_t kLingerMicros = 15'000'000;
constexpr std::uint64_t kHorizonMicros = 60'000'000;
constexpr std::uint64_t kLongestSampleGapMicros = 2'000'000;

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

} // namespace

UsageAccountant::UsageAccountant(std::chrono::milliseconds pollInterval, OwnerLabelSet labels)
    : interval_(micros(pollInterval)), labels_(labels) {}

UsageAccountant::Unit& UsageAccountant::unit(std::string_view uuid, std::uint64_t nowMicros) {
    auto found = units_.find(uuid);
    if (found == units_.end()) {
        found =
            units_
                .try_emplace(std::string(uuid), std::max(kLongestSampleGapMicros, 2 * interval_),
                             kHorizonMicros, interval_)
                .first;
        found->second.countingSince = nowMicros;
    }
    return found->second;
}

std::optional<std::uint64_t> UsageAccountant::newestSample(std::string_view uuid, Engine e) const {
    const auto found = units_.find(uuid);
    return found == units_.end() ? std::nullopt : found->second.ledger.newest(e);
}

std::optional<std::uint64_t> UsageAccountant::read(std::string_view uuid, const UnitRead& figures,
                                                   std::uint64_t nowMicros) {
    Unit& u = unit(uuid, nowMicros);
    for (std::size_t k = 0; k < std::min(figures.engines, kEngines); ++k) {
        const auto engine = static_cast<Engine>(k);
        if (figures.samples[k]) {
            u.ledger.addDeviceSamples(engine, *figures.samples[k]);
        } else {
            u.ledger.setUnsampled(engine);
        }
    }
    std::optional<std::uint64_t> ignored;
    if (const std::optional<std::uint64_t> read = figures.energyMillijoules) {
        std::uint64_t reference = *read;
        if (u.energyRead) {
            const EnergyStep step = energyStep(*u.energyRead, *read);
            if (step.reference != *read) {
                ignored = *u.energyRead;
            }
            u.energyMillijoules += step.added;
            u.ledger.addEnergy(step.added);
            reference = step.reference;
        }
        u.energyRead = reference;
    }
    return ignored;
}

OwnerKey UsageAccountant::ownerOf(const UnitPoll& poll, const ProcessOwnerFacts& facts) const {
    OwnerKey key;
    key.gpu = poll.gpu;
    key.uuid = std::string(poll.uuid);
    key.labels = labels_;
    if (poll.mig != nullptr) {
        key.mig = *poll.mig;
    }
    if (facts.values != nullptr) {
        for (std::size_t i = 0; i < kOwnerLabelCount; ++i) {
            if ((labels_ >> i & 1U) != 0) {
                key.values[i] = (*facts.values)[i];
            }
        }
    }
    return key;
}

// The processes of the unit at this poll (the poll's, and those that left
// the lists a while ago, for rows that come late) into unit.live, each under
// its owner, the owners' memory held credited over span.
void UsageAccountant::track(Unit& unit, const UnitPoll& poll,
                            std::span<const ProcessOwnerFacts> owners, Clock::time_point now,
                            std::uint64_t nowMicros, std::uint64_t previousPoll,
                            std::uint64_t span) {
    const std::span<const std::uint32_t> listed = poll.listed;
    const std::uint64_t pollNumber = ++unit.polls;
    for (const DeviceProcess& p : poll.processes) {
        const auto [at, added] = unit.live.try_emplace(p.pid);
        Tracked& t = at->second;
        if (!added && !std::binary_search(listed.begin(), listed.end(), p.pid)) {
            // Rows of a process that left the lists: it is still who it was.
            t.leftAt = t.leftAt.value_or(nowMicros);
            t.seenPoll = pollNumber;
            continue;
        }
        const auto of = std::lower_bound(
            owners.begin(), owners.end(), p.pid,
            [](const ProcessOwnerFacts& f, std::uint32_t pid) { return f.pid < pid; });
        const ProcessOwnerFacts facts =
            of != owners.end() && of->pid == p.pid ? *of : ProcessOwnerFacts{p.pid};
        if (facts.pending) {
            // No owner until its facts are read: counted from then on. A
            // process tracked before lingers under the owner it had.
            if (added) {
                unit.live.erase(at);
            }
            continue;
        }
        const bool seen = !added && t.startTime == facts.startTime;
        if (!seen) {
            t = Tracked{};
            t.startTime = facts.startTime;
            t.owner = ownerOf(poll, facts);
            t.claimant = nextClaimant_++;
            t.rows.firstFrom = previousPoll;
            claimants_[t.claimant] = Claimant{nowMicros, {}, t.owner};
        }
        t.leftAt.reset();
        t.seenPoll = pollNumber;
        UsageCounters& counters = usage_.live(t.owner, t.counters, now, nowMicros);
        if (!seen) {
            ++counters.processes;
        }
        UsageBook::creditMemory(counters, p, span);
    }
    // Processes gone from the unit linger, for rows that come late.
    for (auto it = unit.live.begin(); it != unit.live.end();) {
        Tracked& t = it->second;
        if (t.seenPoll != pollNumber) {
            t.leftAt = t.leftAt.value_or(nowMicros);
            if (nowMicros - *t.leftAt > kLingerMicros) {
                it = unit.live.erase(it);
                continue;
            }
        }
        ++it;
    }
}

DeviceUsage UsageAccountant::credit(const UnitPoll& poll, std::span<const ProcessOwnerFacts> owners,
                                    Clock::time_point now, std::uint64_t nowMicros) {
    Unit& u = unit(unitKey(poll), nowMicros);
    if (u.gpu && *u.gpu != poll.gpu) {
        u.live.clear(); // its processes' owners name the old index
    }
    u.gpu = poll.gpu;
    // Memory held: the time since the unit's previous poll, at most two
    // intervals (an outage, a stalled poll); the first poll covers one.
    const std::uint64_t span =
        u.lastPoll ? std::min(micros(now - *u.lastPoll), 2 * interval_) : interval_;
    u.lastPoll = now;
    u.firstPoll = u.firstPoll.value_or(now);
    const std::uint64_t previousPoll = u.lastPollWall.value_or(nowMicros - interval_);
    track(u, poll, owners, now, nowMicros, previousPoll, span);
    // Each row claims its percentages of the time it stands for (see
    // usage_rows.h); the unit's ledger bounds what is credited.
    u.windows.beginPoll(previousPoll, u.ledger.spacing(Engine::sm), u.ledger.sampled(Engine::sm));
    claims_.clear();
    for (const UtilizationSample& row : poll.rows) {
        const auto found = u.live.find(row.pid);
        if (found == u.live.end()) {
            continue;
        }
        if (const auto from = u.windows.windowStart(found->second.rows, row.timeStamp)) {
            claims_.push_back(RowClaim{found->second.claimant,
                                       *from,
                                       row.timeStamp,
                                       {row.smUtil, row.memUtil, row.encUtil, row.decUtil}});
        }
    }
    for (const Credit& c : u.ledger.credit(claims_, nowMicros)) {
        const auto found = claimants_.find(c.claimant);
        if (found != claimants_.end()) {
            found->second.lastUsed = nowMicros;
            UsageCounters& counters =
                usage_.live(found->second.owner, found->second.counters, now, nowMicros);
            UsageBook::addBusy(counters, c.busy);
            counters.energyMillijoules += c.energyMillijoules;
        }
    }
    for (const auto& [pid, t] : u.live) {
        claimants_[t.claimant].lastUsed = nowMicros;
    }
    u.lastPollWall = nowMicros;

    DeviceUsage usage;
    usage.gpu = poll.gpu;
    usage.uuid = std::string(poll.uuid);
    usage.createdMicros = u.countingSince;
    for (std::size_t k = 0; k < kEngines; ++k) {
        if (u.ledger.sampled(static_cast<Engine>(k))) {
            usage.busyPercentMicroseconds[k] = u.ledger.deviceBusy()[k];
        }
    }
    if (u.energyRead) {
        usage.energyMillijoules = u.energyMillijoules;
    }
    return usage;
}

void UsageAccountant::hold(std::vector<DeviceUsage>& usage, Clock::time_point now,
                           std::chrono::milliseconds hold) const {
    for (DeviceUsage& u : usage) {
        const auto found = units_.find(u.uuid);
        if (found == units_.end() || !found->second.firstPoll ||
            now - *found->second.firstPoll >= hold) {
            continue;
        }
        for (std::optional<std::uint64_t>& busy : u.busyPercentMicroseconds) {
            if (busy) {
                busy = 0;
            }
        }
        if (u.energyMillijoules) {
            u.energyMillijoules = 0;
        }
    }
}

void UsageAccountant::endPoll(std::uint64_t nowMicros) {
    std::erase_if(claimants_, [nowMicros](const auto& entry) {
        return entry.second.lastUsed + 2 * kHorizonMicros < nowMicros;
    });
}

void UsageAccountant::restartClock(std::uint64_t nowMicros) {
    const std::uint64_t previousPoll = nowMicros - interval_;
    for (auto& [uuid, u] : units_) {
        u.lastPollWall.reset();
        u.ledger.restartClock();
        u.windows = RowWindows(interval_);
        for (auto& [pid, t] : u.live) {
            t.rows = RowWindows::Process{};
            t.rows.firstFrom = previousPoll;
            if (t.leftAt) {
                t.leftAt = nowMicros;
            }
        }
    }
    for (auto& [id, claimant] : claimants_) {
        claimant.lastUsed = std::min(claimant.lastUsed, nowMicros);
    }
}
