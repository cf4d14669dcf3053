// XID errors: the driver's numbered reports of a fault on a GPU. What the
// well-known codes mean and what an operator does about each, and the long
// run's counters of them, one per GPU and code. Pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

// What a code asks of an operator.
enum class XidAction {
    RestartApplication, // an application's fault: the GPU stays healthy
    Watch,              // nothing at once: watch for more, or the code that follows
    DrainAndReset,      // the GPU is unusable until reset: drain and reset the node
};

struct XidMeaning {
    std::uint64_t code = 0;
    std::string_view meaning; // one line
    XidAction action = XidAction::Watch;
};

// The code NVML reports for an XID it cannot name.
inline constexpr std::uint64_t kUnknownXid = 999;

// code's meaning from the table of well-known codes; a code outside it has
// a meaning that says so, and Watch.
XidMeaning xidMeaning(std::uint64_t code);

// The action as the log says it: "restart the application", "watch",
// "drain and reset the node".
std::string_view actionText(XidAction action);

// One published counter: the events of code xid on a GPU.
struct XidCount {
    unsigned int gpu = 0;
    std::string uuid;
    std::uint64_t xid = 0;
    std::uint64_t count = 0;
    std::uint64_t createdMicros = 0; // when it was first seen, since the epoch

    bool operator==(const XidCount&) const = default;
};

// The counters of a long run, which never go down. A code new on a GPU is
// published at 0 for the hold, as a new usage owner is, so that a reader's
// increase() sees it rise from 0 and counts its first event.
class XidBook {
  public:
    using Clock = std::chrono::steady_clock;

    // One event of xid on the GPU gpu (uuid) at now (epochMicros on the wall
    // clock): true when it is the code's first on that GPU.
    bool count(unsigned int gpu, const std::string& uuid, std::uint64_t xid, Clock::time_point now,
               std::uint64_t epochMicros);

    // Every counter as published at now: ascending gpu, uuid and code; one
    // first seen less than hold ago at 0.
    std::vector<XidCount> published(Clock::time_point now, std::chrono::milliseconds hold) const;

  private:
    using Key = std::tuple<unsigned int, std::string, std::uint64_t>;
    struct Entry {
        std::uint64_t count = 0;
        Clock::time_point firstSeen;
        std::uint64_t createdMicros = 0;
    };
    std::map<Key, Entry> counts_;
};
