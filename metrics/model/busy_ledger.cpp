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
        st.segments.push_back(Segment{from, s.timeStamp, busy, busy, 0});
        st.newest = s.timeStamp;
    }
}

void BusyLedger::addEnergy(std::uint64_t millijoules) {
    auto& segments = state(Engine::sm).segments;
    std::uint64_t busy = 0;
    for (std::size_t i = energyFrom_; i < segments.size(); ++i) {
        busy += segments[i].busy;
    }
    for (std::size_t i = energyFrom_; i < segments.size() && busy > 0; ++i) {
        segments[i].energyPerBusy = static_cast<double>(millijoules) / static_cast<double>(busy);
    }
    energyFrom_ = segments.size();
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
    const auto add = [&credits, k](std::uint64_t claimant, std::uint64_t busy, double energy) {
        if (busy == 0) {
            return;
        }
        auto at =
            std::lower_bound(credits.begin(), credits.end(), claimant,
                             [](const Credit& c, std::uint64_t id) { return c.claimant < id; });
        if (at == credits.end() || at->claimant != claimant) {
            at = credits.insert(at, Credit{claimant, {}, 0});
        }
        at->busy[k] += busy;
        at->energyMillijoules += static_cast<std::uint64_t>(energy);
    };
    if (!st.sampled) {
        for (const Waiting& c : claims) {
            add(c.claimant, std::uint64_t{c.percent} * (c.to - c.from), 0);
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
    // A claim's share of its window is asked of the segments in proportion
    // to what each has left over its part of the window: a row's mean
    // claims time where the device was busy, not spread evenly over idle
    // time. Where the claims ask a segment for more than it has, each gets
    // its proportion of it.
    const auto leftWithin = [&segments](std::size_t i, std::uint64_t a, std::uint64_t b) {
        const Segment& s = segments[i];
        return static_cast<double>(s.left) * static_cast<double>(overlap(a, b, s.from, s.to)) /
               static_cast<double>(s.to - s.from);
    };
    struct Ask {
        std::size_t first = 0;
        std::uint64_t end = 0;
        double factor = 0; // of each segment's left within the window
    };
    std::vector<Ask> asks;
    asks.reserve(claims.size());
    std::vector<double> asked(segments.size(), 0);
    // A claim the device's samples do not cover to its end yet waits whole:
    // its share may lie anywhere in its window.
    std::vector<Waiting> waiting;
    std::erase_if(claims, [&waiting, covered](const Waiting& c) {
        if (c.to <= covered) {
            return false;
        }
        waiting.push_back(c);
        return true;
    });
    for (const Waiting& c : claims) {
        Ask a{firstAfter(c.from), c.to, 0};
        if (a.end > c.from) {
            double available = 0;
            for (std::size_t i = a.first; i < segments.size() && segments[i].from < a.end; ++i) {
                available += leftWithin(i, c.from, a.end);
            }
            const double claimed =
                static_cast<double>(c.percent) * static_cast<double>(a.end - c.from);
            a.factor = available > 0 ? std::min(1.0, claimed / available) : 0;
            for (std::size_t i = a.first; i < segments.size() && segments[i].from < a.end; ++i) {
                asked[i] += a.factor * leftWithin(i, c.from, a.end);
            }
        }
        asks.push_back(a);
    }
    std::vector<std::uint64_t> given(segments.size(), 0);
    for (std::size_t n = 0; n < claims.size(); ++n) {
        const Waiting& c = claims[n];
        const Ask& a = asks[n];
        std::uint64_t got = 0;
        double energy = 0;
        for (std::size_t i = a.first;
             a.factor > 0 && i < segments.size() && segments[i].from < a.end; ++i) {
            const double want = a.factor * leftWithin(i, c.from, a.end);
            const double left = static_cast<double>(segments[i].left);
            const auto share =
                static_cast<std::uint64_t>(asked[i] <= left ? want : want * left / asked[i]);
            given[i] += share;
            got += share;
            energy += static_cast<double>(share) * segments[i].energyPerBusy;
        }
        add(c.claimant, got, energy);
    }
    for (std::size_t i = 0; i < segments.size(); ++i) {
        segments[i].left -= std::min(segments[i].left, given[i]);
    }
    // Device time and claims older than the horizon are let go.
    const std::uint64_t oldest = now > horizon_ ? now - horizon_ : 0;
    while (!segments.empty() && segments.front().to < oldest) {
        segments.pop_front();
        if (k == static_cast<std::size_t>(Engine::sm) && energyFrom_ > 0) {
            --energyFrom_;
        }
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
