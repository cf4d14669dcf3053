#include "usage_ledger.h"

#include <algorithm>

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

void BusyLedger::restartClock() {
    for (EngineState& st : engines_) {
        st.newest.reset();
        st.segments.clear();
        st.waiting.clear();
    }
    energyFrom_ = 0;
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

namespace {

// Over the segments of a ledger (sorted, each [from, to) with left).
template <typename Segments, typename Ask> class SegmentView {
  public:
    explicit SegmentView(Segments& segments) : segments_(segments) {}

    // The first segment that ends after t.
    std::size_t firstAfter(std::uint64_t t) const {
        return static_cast<std::size_t>(
            std::partition_point(segments_.begin(), segments_.end(),
                                 [t](const auto& s) { return s.to <= t; }) -
            segments_.begin());
    }
    // What segment i has left within [a, b).
    double leftWithin(std::size_t i, std::uint64_t a, std::uint64_t b) const {
        const auto& s = segments_[i];
        return static_cast<double>(s.left) * static_cast<double>(overlap(a, b, s.from, s.to)) /
               static_cast<double>(s.to - s.from);
    }
    // Calls each(i) for the segments within [a.first, a.end) from a claim
    // starting at from.
    template <typename Each> void within(const Ask& a, Each each) const {
        for (std::size_t i = a.first; i < segments_.size() && segments_[i].from < a.end; ++i) {
            each(i);
        }
    }

  private:
    Segments& segments_;
};

} // namespace

void BusyLedger::addCredit(std::size_t k, std::uint64_t claimant, std::uint64_t busy,
                           double energy) {
    if (busy == 0) {
        return;
    }
    const auto [at, added] = creditAt_.try_emplace(claimant, credits_.size());
    if (added) {
        credits_.push_back(Credit{claimant, {}, 0});
    }
    Credit& c = credits_[at->second];
    c.busy[k] += busy;
    c.energyMillijoules += static_cast<std::uint64_t>(energy);
}

void BusyLedger::creditEngine(std::size_t k, std::uint64_t now) {
    EngineState& st = engines_[k];
    std::vector<Waiting>& claims = claims_;
    if (!st.sampled) {
        for (const Waiting& c : claims) {
            addCredit(k, c.claimant, std::uint64_t{c.percent} * (c.to - c.from), 0);
        }
        return;
    }
    // A claim the device's samples do not cover to its end yet waits whole:
    // its share may lie anywhere in its window.
    const std::uint64_t covered = st.newest.value_or(0);
    std::vector<Waiting>& waiting = st.waiting;
    waiting.clear();
    std::erase_if(claims, [&waiting, covered](const Waiting& c) {
        if (c.to <= covered) {
            return false;
        }
        waiting.push_back(c);
        return true;
    });
    auto& segments = st.segments;
    const SegmentView<std::deque<Segment>, Ask> view(segments);
    // Where the claims ask a segment for more than it has, each gets its
    // proportion of it.
    // A claim's share of its window is asked of the segments in proportion
    // to what each has left over its part of the window: a row's mean
    // claims time where the device was busy, not spread evenly over idle
    // time. What it wants of each segment is kept for the second pass.
    std::vector<Ask>& asks = asks_;
    asks.clear();
    std::vector<double>& wants = wants_;
    wants.clear();
    std::vector<double>& asked = asked_;
    asked.assign(segments.size(), 0);
    for (const Waiting& c : claims) {
        Ask a{view.firstAfter(c.from), c.to, 0, wants.size()};
        double available = 0;
        view.within(a, [&](std::size_t i) {
            wants.push_back(view.leftWithin(i, c.from, c.to));
            available += wants.back();
        });
        const double claimed = static_cast<double>(c.percent) * static_cast<double>(c.to - c.from);
        a.factor = available > 0 ? std::min(1.0, claimed / available) : 0;
        for (std::size_t j = a.wants; j < wants.size(); ++j) {
            wants[j] *= a.factor;
            asked[a.first + (j - a.wants)] += wants[j];
        }
        asks.push_back(a);
    }
    std::vector<std::uint64_t>& given = given_;
    given.assign(segments.size(), 0);
    for (std::size_t n = 0; n < claims.size(); ++n) {
        const Ask& a = asks[n];
        const std::size_t end = n + 1 < asks.size() ? asks[n + 1].wants : wants.size();
        std::uint64_t got = 0;
        double energy = 0;
        for (std::size_t j = a.wants; j < end; ++j) {
            const std::size_t i = a.first + (j - a.wants);
            const double want = wants[j];
            const double left = static_cast<double>(segments[i].left);
            const auto share =
                static_cast<std::uint64_t>(asked[i] <= left ? want : want * left / asked[i]);
            given[i] += share;
            got += share;
            energy += static_cast<double>(share) * segments[i].energyPerBusy;
        }
        addCredit(k, claims[n].claimant, got, energy);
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
}

std::vector<Credit> BusyLedger::credit(std::span<const RowClaim> rows, std::uint64_t now) {
    credits_.clear();
    creditAt_.clear();
    for (std::size_t k = 0; k < kEngines; ++k) {
        claims_.assign(engines_[k].waiting.begin(), engines_[k].waiting.end());
        engines_[k].waiting.clear();
        for (const RowClaim& r : rows) {
            if (r.to > r.from && r.percent[k] > 0) {
                claims_.push_back(Waiting{r.claimant, r.from, r.to, std::min(r.percent[k], 100U)});
            }
        }
        creditEngine(k, now);
    }
    std::sort(credits_.begin(), credits_.end(),
              [](const Credit& a, const Credit& b) { return a.claimant < b.claimant; });
    return credits_;
}
