// The NVML session both collection paths open: the library found, NVML
// initialised and its devices counted, each failure recorded in the
// collection; and the timing every collection carries.
#pragma once

#include "collection.h"
#include "nvml_reads.h"

#include <chrono>
#include <optional>

// Records in c that no NVML library was found: up false, NVML not open,
// nvmlInit_v2's "Library Not Found".
void recordLibraryMissing(Collection& c);

// nvmlInit_v2 and the device count (at most kMostDevices): the count, or
// none with the failure recorded through reads (collection cut short). A
// session whose count failed is shut down again.
std::optional<unsigned int> openSession(NvmlReads& reads);

// nvmlShutdown; nothing is left to collect whatever it answers.
void closeSession();

// A collection's time stamp at its start and its duration at its end.
class CollectionTiming {
  public:
    using Clock = std::chrono::steady_clock;

    // Starts timing c, stamped at epochMicros (microseconds since the epoch).
    CollectionTiming(Collection& c, std::uint64_t epochMicros);
    explicit CollectionTiming(Collection& c);
    // The time since the start into c.durationNanoseconds.
    void finish();

  private:
    Collection& c_;
    Clock::time_point started_;
};
