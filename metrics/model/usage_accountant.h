// The crediting of the long-running mode, fed plain records: at every poll
// of an accounting unit (a GPU, keyed by its UUID) its own figures (its
// utilization samples and energy counter) and its processes' rows; it keeps
// the unit's counters (busy time, energy) and credits the owners' usage
// counters. An owner's busy time is what its processes' rows claim, bounded
// by the unit's own busy time over the same stretch (see usage_ledger.h).
//
// A process is credited under the owner it had when it was first listed; it
// lingers a while after it leaves the lists, for rows that come late. A unit
// that goes away keeps its counters for when it comes back.
#pragma once

#include "collection.h"
#include "nvml.h"
#include "owner_labels.h"
#include "usage.h"
#include "usage_ledger.h"
#include "usage_rows.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// What the OS said of a process at this poll.
struct ProcessOwnerFacts {
    std::uint32_t pid = 0;
    std::uint64_t startTime = 0;
    // Its facts could not be read yet: no owner until they are.
    bool pending = false;
    // The owner labels' values; none when the OS does not know the process.
    const OwnerValues* values = nullptr;
};

// A unit's own figures read at a poll: the utilization samples of each
// engine newer than newestSample (none where the unit does not sample the
// engine) and its energy counter's reading in millijoules (none where it has
// none). A read cut short (NVML lost) has fewer engines, from the first.
struct UnitRead {
    std::array<std::optional<std::span<const DeviceSample>>, kEngines> samples;
    std::size_t engines = kEngines;
    std::optional<std::uint64_t> energyMillijoules;
};

// A unit's poll: its GPU's index and the GPU's UUID, its processes (with
// their memory), the pids its lists had, and its processes' rows. A MIG
// device is a unit of its own, keyed by its MIG UUID (mig), its owners
// labelled with it.
struct UnitPoll {
    unsigned int gpu = 0;
    std::string_view uuid;
    std::span<const DeviceProcess> processes; // ascending pid
    std::span<const std::uint32_t> listed;    // ascending
    std::span<const UtilizationSample> rows;
    const MigIdentity* mig = nullptr;
};

class UsageAccountant {
  public:
    using Clock = std::chrono::steady_clock;

    // pollInterval: the time between polls; labels: those that key the
    // owners (see owner_labels.h).
    UsageAccountant(std::chrono::milliseconds pollInterval, OwnerLabelSet labels);

    // The key of the unit a poll is of: its MIG UUID, else the GPU's.
    static std::string_view unitKey(const UnitPoll& poll) {
        return poll.mig != nullptr ? std::string_view(poll.mig->uuid) : poll.uuid;
    }

    // The newest sample time stamp taken of the unit's engine: the next read
    // asks for samples after it. None before the first.
    std::optional<std::uint64_t> newestSample(std::string_view uuid, Engine e) const;

    // The unit's own figures of the poll at nowMicros (the wall clock,
    // microseconds since the epoch). Returns the energy reading before when
    // this one read a little below it (the driver's jitter) and was ignored.
    std::optional<std::uint64_t> read(std::string_view uuid, const UnitRead& figures,
                                      std::uint64_t nowMicros);

    // Credits the unit's poll at now (nowMicros on the wall clock), its
    // processes' facts in owners (ascending pid, every pid of the poll);
    // returns the unit's counters.
    DeviceUsage credit(const UnitPoll& poll, std::span<const ProcessOwnerFacts> owners,
                       Clock::time_point now, std::uint64_t nowMicros);

    // After every unit's poll: the owners of rows long credited and no longer
    // tracked are let go.
    void endPoll(std::uint64_t nowMicros);
    // Drops every owner without a live process since now - retention.
    void dropIdle(Clock::time_point now, std::chrono::milliseconds retention) {
        usage_.dropIdle(now, retention);
    }

    // The wall clock stepped back to nowMicros: every time stamp kept is of
    // the clock before; each unit counts on from now, its counters as they
    // are.
    void restartClock(std::uint64_t nowMicros);

    const UsageBook& usage() const { return usage_; }

    // usage (the units' counters of a poll) as published at now: a unit
    // first polled less than hold ago shows its counters at 0, as a new
    // owner's are (see UsageBook::publishedRows), so that the owners of a
    // unit never show more than it after a start.
    void hold(std::vector<DeviceUsage>& usage, Clock::time_point now,
              std::chrono::milliseconds hold) const;

  private:
    // A process on a unit, as long as it is listed and for a while after.
    // What a poll touches first, the owner's labels last.
    struct Tracked {
        std::uint64_t startTime = 0;
        std::uint64_t seenPoll = 0;          // the unit's last poll that had it
        OwnerHandle counters;                // the owner's in the usage book
        std::uint64_t claimant = 0;          // its rows' name in the unit's ledger
        std::optional<std::uint64_t> leftAt; // when it left the lists (us)
        RowWindows::Process rows;            // what its rows showed
        OwnerKey owner;
    };
    struct Unit {
        std::optional<unsigned int> gpu; // the index of its last poll
        std::optional<Clock::time_point> firstPoll;
        std::optional<Clock::time_point> lastPoll;
        std::optional<std::uint64_t> lastPollWall; // its wall time, microseconds
        // The processes of the last poll and those lingering, kept from poll
        // to poll and updated in place.
        std::unordered_map<std::uint32_t, Tracked> live;
        std::uint64_t polls = 0; // to tell the processes seen at this one
        BusyLedger ledger;
        RowWindows windows;
        std::uint64_t countingSince = 0;         // the first read's wall time, microseconds
        std::optional<std::uint64_t> energyRead; // the energy counter's last reading
        std::uint64_t energyMillijoules = 0;     // energy since the first reading

        Unit(std::uint64_t longestGap, std::uint64_t horizon, std::uint64_t interval)
            : ledger(longestGap, horizon), windows(interval) {}
    };
    struct Claimant {
        std::uint64_t lastUsed = 0; // microseconds
        OwnerHandle counters;
        OwnerKey owner;
    };

    Unit& unit(std::string_view uuid, std::uint64_t nowMicros);
    OwnerKey ownerOf(const UnitPoll& poll, const ProcessOwnerFacts& facts) const;
    void track(Unit& unit, const UnitPoll& poll, std::span<const ProcessOwnerFacts> owners,
               Clock::time_point now, std::uint64_t nowMicros, std::uint64_t previousPoll,
               std::uint64_t span);

    std::uint64_t interval_; // microseconds
    OwnerLabelSet labels_;
    std::map<std::string, Unit, std::less<>> units_;
    UsageBook usage_;
    std::unordered_map<std::uint64_t, Claimant> claimants_;
    std::uint64_t nextClaimant_ = 1;
    std::vector<RowClaim> claims_; // of every poll, kept for the next
};
