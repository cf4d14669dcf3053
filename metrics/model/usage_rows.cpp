/*
 * Works out the window each row stands for. beginPoll must come before its poll's windowStart
 * calls: it judges the driver by the rows noted so far and advances the poll number they are
 * compared with.
 */
#include "usage_rows.h"

#include <algorithm>

void RowWindows::beginPoll(std::uint64_t previousPoll, std::optional<std::uint64_t> period,
                           bool bounded) {
    ++polls_;
    previousPoll_ = previousPoll;
    period_ = period;
    bounded_ = bounded;
    const auto following =
        static_cast<std::size_t>(std::count(follows_.begin(), follows_.end(), true));
    // An interval of 1,500,000 against a period of 1,000,000 is just long enough; of the eight
    // rows noted, four must follow one.
    everyPeriod_ = period && follows_.size() == kRowsToTell && 2 * interval_ >= 3 * *period &&
                   2 * following >= kRowsToTell;
}

std::optional<std::uint64_t> RowWindows::windowStart(Process& p, std::uint64_t stamp) {
    std::uint64_t from = p.lastRow.value_or(bounded_ ? p.firstFrom : previousPoll_);
    if (everyPeriod_) {
        // Records older than the previous poll came with its rows.
        from = std::max(from, previousPoll_ > *period_ ? previousPoll_ - *period_ : 0);
    }
    if (stamp <= from) {
        return std::nullopt;
    }
    if (follows_.size() == kRowsToTell) {
        follows_.erase(follows_.begin());
    }
    follows_.push_back(p.lastRow && p.lastRowPoll + 1 == polls_);
    p.lastRow = stamp;
    p.lastRowPoll = polls_;
    return from;
}
