// Whether processes seen before are still the same processes: a check far
// cheaper than asking the OS for their facts again, for a program that polls
// the same processes every second. Linux holds a pidfd per process (a
// re-read of /proc/PID/stat where pidfds are not to be had); Windows a
// process handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

class ProcessWatch {
  public:
    ProcessWatch();
    ~ProcessWatch();
    ProcessWatch(const ProcessWatch&) = delete;
    ProcessWatch& operator=(const ProcessWatch&) = delete;

    // Watches pid, the process whose start time is startTime (ProcessFacts).
    // Watching a pid again replaces what was watched for it.
    void add(std::uint32_t pid, std::uint64_t startTime);
    // Stops watching pid and releases what was held for it.
    void remove(std::uint32_t pid);
    // True while pid is still the process added for it; false once that
    // process has ended (its pid may since belong to another), and for a pid
    // not watched. A pid added with start time 0 (the OS did not know it)
    // has nothing to be checked against and counts as the same.
    // A check that cannot be made now (Linux: no descriptor or memory for
    // it) counts as the same too: the process is not taken for a new one.
    bool same(std::uint32_t pid);
    // Holds at most `most` descriptors (Linux: pidfds; until told, half the
    // soft limit); past them, a check re-reads the process's start time.
    // Windows holds a handle per process whatever it is told: handles are
    // not scarce there.
    void limitHeld(std::size_t most);
    // same() of each of pids, in their order, the OS asked once for all of
    // them where it can (a program watching thousands of processes checks
    // them all at every poll).
    std::vector<bool> same(std::span<const std::uint32_t> pids);

    struct State;

  private:
    std::unique_ptr<State> state_;
};
