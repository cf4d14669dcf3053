// The time each row of a process stands for. NVML's rows (one per process
// per call) carry a time stamp and percentages; how a driver keeps the
// records behind them is undocumented, so their windows are read from what
// the rows themselves show. Pure: times are microseconds, handed in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

class RowWindows {
  public:
    // What a device's rows of one process showed so far.
    struct Process {
        std::optional<std::uint64_t> lastRow; // its newest row's time stamp taken
        std::uint64_t lastRowPoll = 0;        // the poll that took it (see beginPoll)
        std::uint64_t firstFrom = 0;          // where its first row's window begins
    };

    // How many of a device's latest rows tell how its driver keeps records.
    static constexpr std::size_t kRowsToTell = 8;

    explicit RowWindows(std::uint64_t pollInterval) : interval_(pollInterval) {}

    // Starts a poll of the device: the time of its previous poll, its
    // sample period as its own samples show it (none without samples), and
    // whether those samples bound what its processes are credited.
    void beginPoll(std::uint64_t previousPoll, std::optional<std::uint64_t> period, bool bounded);

    // The start of the window a row of p stamped at stamp stands for (it
    // ends at stamp), noting the row in p; none for a row that stands for
    // nothing (not newer than the window's start). A row stands for the time
    // since p's previous row; the first one since firstFrom, or where no
    // device samples bound it, since the previous poll. A driver that keeps
    // a record every sample period while a process is busy shows it, when
    // polled less often than that, by rows at poll after poll of a busy
    // process: a row then holds only records since the previous poll (a
    // poll without a row means the process was idle), and stands for no
    // more than that.
    std::optional<std::uint64_t> windowStart(Process& p, std::uint64_t stamp);

    // Whether the rows showed a record every sample period, at this poll.
    bool everyPeriod() const { return everyPeriod_; }

  private:
    std::uint64_t interval_;
    std::uint64_t polls_ = 0;
    std::uint64_t previousPoll_ = 0;
    std::optional<std::uint64_t> period_;
    bool bounded_ = false;
    bool everyPeriod_ = false;
    std::vector<bool> follows_; // of the latest rows: one at the poll before
};
