#include "busy_ledger.h"

#include <algorithm>
#include <map>

BusyLedger::BusyLedger(std::uint64_t longestGap, std::uint64_t horizon)
    : longestGap_(longestGap), horizon_(horizon) {}

void BusyLedger::addDeviceSamples(Engine e, std::span<const DeviceSample> samples) {
    EngineState& st = state(e);
    st.sampled = true;
    for (const DeviceSample& s : samples) {
        if (!st.newest) {
            st.newest = s.timeStamp;
            continue;
        }
        std::uint64_t from = *st.newest;
        if (s.timeStamp <= from) {
            continue;
        }
        if (s.timeStamp - from > longestGap_) {
            from = s.timeStamp - longestGap_;
        }
        const std::uint64_t busy =
            std::uint64_t{std::min<std::uint32_t>(s.percent, 100)} * (s.timeStamp - from);
        deviceBusy_[static_cast<std::size_t>(e)] += busy;
        st.segments.push_back(Segment{from, s.timeStamp, busy});
        st.newest = s.timeStamp;
    }
}

void BusyLedger::setUnsampled(Engine e) {
    EngineState& st = state(e);
    st.sampled = false;
    st.segments.clear();
    st.waiting.clear();
}

namespace {

std::uint64_t overlap(std::uint64_t a, std::uint64_t b, std::uint64_t from, std::uint64_t to) {
    const std::uint64_t low = std::max(a, from);
    const std::uint64_t high = std::min(b, to);
    return high > low ? high - low : 0;
}

} // namespace

void BusyLedger::creditEngine(std::size_t k, std::vector<Waiting> claims, std::uint64_t now,
                              std::vector<Credit>& credits) {
    EngineState& st = engines_[k];
    const auto add = [&credits, k](std::uint64_t claimant, std::uint64_t busy) {
        if (busy == 0) {
            return;
        }
        const auto at =
            std::lower_bound(credits.begin(), credits.end(), claimant,
                             [](const Credit& c, std::uint64_t id) { return c.claimant < id; });
        if (at == credits.end() || at->claimant != claimant) {
            credits.insert(at, Credit{claimant, {}})->busy[k] += busy;
        } else {
            at->busy[k] += busy;
        }
    };
    if (!st.sampled) {
        for (const Waiting& c : claims) {
            add(c.claimant, std::uint64_t{c.percent} * (c.to - c.from));
        }
        return;
    }
    const std::uint64_t covered = st.newest.value_or(0);
    auto& segments = st.segments;
    // The first segment that ends after t.
    const auto firstAfter = [&segments](std::uint64_t t) {
        return static_cast<std::size_t>(
            std::partition_point(segments.begin(), segments.end(),
                                 [t](const Segment& s) { return s.to <= t; }) -
            segments.begin());
    };
    // What the claims ask of each segment, then what each gets of it.
    std::vector<std::uint64_t> asked(segments.size(), 0);
    for (const Waiting& c : claims) {
        const std::uint64_t end = std::min(c.to, covered);
        for (std::size_t i = firstAfter(c.from); i < segments.size() && segments[i].from < end;
             ++i) {
            asked[i] +=
                std::uint64_t{c.percent} * overlap(c.from, end, segments[i].from, segments[i].to);
        }
    }
    std::vector<std::uint64_t> given(segments.size(), 0);
    std::vector<Waiting> waiting;
    for (const Waiting& c : claims) {
        const std::uint64_t end = std::min(c.to, covered);
        std::uint64_t got = 0;
        for (std::size_t i = firstAfter(c.from); i < segments.size() && segments[i].from < end;
             ++i) {
            const std::uint64_t want =
                std::uint64_t{c.percent} * overlap(c.from, end, segments[i].from, segments[i].to);
            const std::uint64_t share =
                asked[i] <= segments[i].left
                    ? want
                    : static_cast<std::uint64_t>(static_cast<double>(want) *
                                                 static_cast<double>(segments[i].left) /
                                                 static_cast<double>(asked[i]));
            given[i] += share;
            got += share;
        }
        add(c.claimant, got);
        if (c.to > covered) {
            waiting.push_back(Waiting{c.claimant, std::max(c.from, covered), c.to, c.percent});
        }
    }
    for (std::size_t i = 0; i < segments.size(); ++i) {
        segments[i].left -= std::min(segments[i].left, given[i]);
    }
    // Device time and claims older than the horizon are let go.
    const std::uint64_t oldest = now > horizon_ ? now - horizon_ : 0;
    while (!segments.empty() && segments.front().to < oldest) {
        segments.pop_front();
    }
    std::erase_if(waiting, [oldest](const Waiting& w) { return w.to < oldest; });
    st.waiting = std::move(waiting);
}

std::vector<Credit> BusyLedger::credit(std::span<const RowClaim> rows, std::uint64_t now) {
    std::vector<Credit> credits;
    for (std::size_t k = 0; k < kEngines; ++k) {
        std::vector<Waiting> claims = std::move(engines_[k].waiting);
        engines_[k].waiting.clear();
        for (const RowClaim& r : rows) {
            if (r.to > r.from && r.percent[k] > 0) {
                claims.push_back(Waiting{r.claimant, r.from, r.to, std::min(r.percent[k], 100U)});
            }
        }
        creditEngine(k, std::move(claims), now, credits);
    }
    return credits;
}
