// One device's busy time and its split among the processes on it, from what
// NVML said over time: the device's own utilization samples (documented,
// regular, chained by time stamp) and the processes' rows (one per process
// per call, irregular, each standing for the time since that process's
// previous row). The device's samples are the anchor: a process is credited
// what its rows claim, but over any stretch of time the processes together
// get at most what the device's samples say the device was busy, so work the
// reader cannot see (another container's) is never given to those it can.
// Pure: all times are microseconds since the epoch, handed in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

// The engines of a GPU that NVML reports utilization of, in this order.
enum class Engine : std::size_t { sm, memory, encoder, decoder };
inline constexpr std::size_t kEngines = 4;

// Busy time per engine, in percent-microseconds (10^8 is one busy second).
using EngineTimes = std::array<std::uint64_t, kEngines>;

// A device sample: the engine's utilization in percent over the time since
// the previous sample, stamped at its end.
struct DeviceSample {
    std::uint64_t timeStamp = 0;
    std::uint32_t percent = 0;

    bool operator==(const DeviceSample&) const = default;
};

// What one row of a process says: its percentages of each engine over
// [from, to). claimant names whoever is to be credited.
struct RowClaim {
    std::uint64_t claimant = 0;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    std::array<std::uint32_t, kEngines> percent{};
};

struct Credit {
    std::uint64_t claimant = 0;
    EngineTimes busy{};
    std::uint64_t energyMillijoules = 0; // the energy of the SM time credited

    bool operator==(const Credit&) const = default;
};

class BusyLedger {
  public:
    // longestGap: the most one device sample stands for (a longer gap
    // means samples were missed); horizon: how long device time and
    // claims not yet covered by it are kept.
    BusyLedger(std::uint64_t longestGap, std::uint64_t horizon);

    // The engine's device samples, newest last; those not newer than the
    // newest already taken are ignored. The first sample ever only starts
    // the chain: what it stands for began before the reader looked. Marks
    // the engine as sampled.
    void addDeviceSamples(Engine e, std::span<const DeviceSample> samples);
    // The engine has no device samples (not supported): the processes'
    // rows alone are credited for it.
    void setUnsampled(Engine e);
    bool sampled(Engine e) const { return state(e).sampled; }
    // The newest device sample's time stamp taken of the engine, if any.
    std::optional<std::uint64_t> newest(Engine e) const { return state(e).newest; }
    // The time the newest device sample of the engine stands for: the
    // device's sample period, as far as it shows.
    std::optional<std::uint64_t> spacing(Engine e) const {
        const auto& segments = state(e).segments;
        if (segments.empty()) {
            return std::nullopt;
        }
        return segments.back().to - segments.back().from;
    }

    // The device's energy since the previous call, spread over the SM time
    // of the device samples added since: credited SM time carries the
    // energy of the time it came from (idle power inside a busy stretch
    // included). The energy of a stretch without busy time stays with the
    // device.
    void addEnergy(std::uint64_t millijoules);

    // Credits rows: each claims its percentage of its window. On a sampled
    // engine the part of a window the device's samples cover is credited
    // now, at most what the device has left over that time after earlier
    // credits (shared in proportion to the claims where they ask for more);
    // the rest waits for later samples, kept until now - horizon. Credits
    // per claimant, in claimant order.
    std::vector<Credit> credit(std::span<const RowClaim> rows, std::uint64_t now);

    // The clock of the time stamps stepped back: the device time and claims
    // kept are let go and the next sample starts each chain again; the busy
    // time counted so far stays.
    void restartClock();

    // The device's busy time per engine, of every sample taken.
    const EngineTimes& deviceBusy() const { return deviceBusy_; }

  private:
    struct Segment {
        std::uint64_t from = 0;
        std::uint64_t to = 0;
        std::uint64_t left = 0;   // percent-microseconds not yet credited
        std::uint64_t busy = 0;   // percent-microseconds the sample stands for
        double energyPerBusy = 0; // millijoules a percent-microsecond
    };
    struct Waiting {
        std::uint64_t claimant = 0;
        std::uint64_t from = 0;
        std::uint64_t to = 0;
        std::uint32_t percent = 0;
    };
    struct EngineState {
        bool sampled = false;
        std::optional<std::uint64_t> newest;
        std::deque<Segment> segments;
        std::vector<Waiting> waiting;
    };

    EngineState& state(Engine e) { return engines_[static_cast<std::size_t>(e)]; }
    const EngineState& state(Engine e) const { return engines_[static_cast<std::size_t>(e)]; }
    // Credits claims_ on engine k into credits_.
    void creditEngine(std::size_t k, std::uint64_t now);
    void addCredit(std::size_t k, std::uint64_t claimant, std::uint64_t busy, double energy);

    std::uint64_t longestGap_;
    std::uint64_t horizon_;
    std::array<EngineState, kEngines> engines_;
    std::size_t energyFrom_ = 0; // SM segments from here have no energy yet, counted from the front
    EngineTimes deviceBusy_{};
    // Buffers of every credit() call, kept for the next.
    struct Ask {
        std::size_t first = 0; // the first segment of the claim's window
        std::uint64_t end = 0; // where the window ends
        double factor = 0;     // of what each segment has left within it
        std::size_t wants = 0; // where its wants of each segment begin in wants_
    };
    std::vector<Waiting> claims_;
    std::vector<Ask> asks_;
    std::vector<double> wants_;
    std::vector<double> asked_;
    std::vector<std::uint64_t> given_;
    std::vector<Credit> credits_;
    std::unordered_map<std::uint64_t, std::size_t> creditAt_; // claimant to its credits_ entry
};
