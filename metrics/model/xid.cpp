/*
 * Looks up XID codes in a fixed table by binary search, gives their actions a wording, and keeps
 * event counters in an ordered map. XidBook::count creates or raises an entry, while published
 * copies every entry and decides at that moment whether it shows its count or 0, so nothing needs
 * updating when a hold runs out.
 */
#include "xid.h"

#include <algorithm>
#include <array>

namespace {

using enum XidAction;

// Ascending code. The actions follow NVIDIA's XID catalog for current GPUs;
// a double-bit error is taken as needing a reset, as it does before Ampere
// (from Ampere on, the 63, 64, 94 or 95 that follows it tells).
constexpr std::array kMeanings = {
    XidMeaning{13, "graphics engine exception (usually the application's fault)",
               RestartApplication},
    XidMeaning{31, "GPU memory page fault (usually an application's illegal address)",
               RestartApplication},
    XidMeaning{43, "GPU stopped processing (a channel reset after an application's error)",
               RestartApplication},
    XidMeaning{45, "preemptive cleanup after an earlier error (follow that error)",
               RestartApplication},
    XidMeaning{48, "double-bit (uncorrectable) ECC error", DrainAndReset},
    XidMeaning{61, "internal micro-controller breakpoint or warning", Watch},
    XidMeaning{62, "internal micro-controller halt", DrainAndReset},
    XidMeaning{63, "page retirement or row remap recorded (applied at the next reset)", Watch},
    XidMeaning{64, "page retirement or row remap failed", DrainAndReset},
    XidMeaning{68, "video decoder (NVDEC) exception", RestartApplication},
    XidMeaning{69, "graphics engine class error", RestartApplication},
    XidMeaning{74, "NVLink error", DrainAndReset},
    XidMeaning{79, "GPU has fallen off the bus", DrainAndReset},
    XidMeaning{92, "high single-bit ECC error rate", Watch},
    XidMeaning{94, "contained ECC error (only the affected application ends)", RestartApplication},
    XidMeaning{95, "uncontained ECC error", DrainAndReset},
    XidMeaning{109, "context switch timeout", DrainAndReset},
    XidMeaning{119, "GSP RPC timeout", DrainAndReset},
    XidMeaning{120, "GSP error", DrainAndReset},
    XidMeaning{140, "unrecovered ECC error", DrainAndReset},
    XidMeaning{154, "GPU recovery action changed", Watch},
    XidMeaning{kUnknownXid, "an XID the driver does not name", Watch},
};
// The binary search in xidMeaning relies on this order, so an entry put in the wrong place stops
// the build here.
static_assert(std::ranges::is_sorted(kMeanings, {}, &XidMeaning::code));

} // namespace

XidMeaning xidMeaning(std::uint64_t code) {
    // The search gives the first entry not below code, which may be another one: 14 lands on 31,
    // hence the equality test. A code above 999 lands on the end, which must be ruled out before
    // it is read.
    const auto* const found = std::ranges::lower_bound(kMeanings, code, {}, &XidMeaning::code);
    if (found != kMeanings.end() && found->code == code) {
        return *found;
    }
    return {code, "not among the well-known codes", Watch};
}

std::string_view actionText(XidAction action) {
    switch (action) {
    case RestartApplication:
        return "restart the application";
    case DrainAndReset:
        return "drain and reset the node";
    case Watch:
        break;
    }
    return "watch";
}

bool XidBook::count(unsigned int gpu, const std::string& uuid, std::uint64_t xid,
                    Clock::time_point now, std::uint64_t epochMicros) {
    // An existing entry is left as it is, so both first-seen times are set once and later events
    // only raise the count.
    const auto [at, added] = counts_.try_emplace(Key{gpu, uuid, xid});
    if (added) {
        at->second.firstSeen = now;
        at->second.createdMicros = epochMicros;
    }
    ++at->second.count;
    return added;
}

std::vector<XidCount> XidBook::published(Clock::time_point now,
                                         std::chrono::milliseconds hold) const {
    std::vector<XidCount> out;
    out.reserve(counts_.size());
    for (const auto& [key, entry] : counts_) {
        const auto& [gpu, uuid, xid] = key;
        // With a hold of 60 seconds, three events in the first 59 show as 0, and from exactly 60
        // on the counter shows 3.
        const bool held = now - entry.firstSeen < hold;
        out.push_back({gpu, uuid, xid, held ? 0 : entry.count, entry.createdMicros});
    }
    return out;
}
