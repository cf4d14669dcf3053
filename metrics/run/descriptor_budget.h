// How the long run shares its descriptors: the soft RLIMIT_NOFILE raised to
// the hard one at start (as Go programs do), then split between a fixed
// reserve, the listener's connections and the pidfds that watch known
// processes, so that no one of them can take what the others need.
#pragma once

#include <cstddef>
#include <cstdint>

struct DescriptorBudget {
    std::size_t connections = 0; // open connections at most (WebLimits::maxConnections)
    std::size_t pidfds = 0;      // pidfds at most (ProcessWatch::limitHeld)
};

// Kept out of the split: standard streams and the log (3), the listening
// sockets and the listener's own (16), the textfile's temporary file, lock
// and folder (3), the one connection accepted past the cap to make room (1),
// the reads of /proc, the passwd file and the web configuration, one at a
// time each (4), and NVML's device files (a few per GPU: room for 32 GPUs).
inline constexpr std::uint64_t kDescriptorReserve = 96;
// The connections a limit below the reserve's needs still allows.
inline constexpr std::size_t kFewestConnections = 16;
// pidfds past this many are not asked for, whatever the limit.
inline constexpr std::size_t kMostPidfds = std::size_t{1} << 20;

// The split of a descriptor limit: what the reserve leaves, a quarter to
// connections (at least kFewestConnections, at most mostConnections), the
// rest to pidfds (at most kMostPidfds; none when nothing is left).
DescriptorBudget splitDescriptors(std::uint64_t limit, std::size_t mostConnections);

// Linux: raises the soft descriptor limit to the hard one and splits it.
// Windows: handles are not capped per process the same way; connections get
// mostConnections and process handles are not counted (kMostPidfds).
DescriptorBudget descriptorBudget(std::size_t mostConnections);
