// Which of a long run's NVML events are worth a message, each said once
// and not at every poll: NVML unavailable (it cannot be opened, or the
// session was lost) when that begins, available again when a session is
// open once more, a GPU lost when a device seen before is missing from a
// poll of an open session, and back when it is read again. Pure: fed what
// each poll saw, it answers with the messages to log.
#pragma once

#include "collection.h"
#include "log.h"

#include <cstdint>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct DriverEvent {
    LogLevel level = LogLevel::Info;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;

    bool operator==(const DriverEvent&) const = default;
};

// The warning of one XID error: its code, the code's meaning and what to do.
DriverEvent xidError(unsigned int gpu, const std::string& uuid, std::uint64_t xid);
// The warning of one double-bit ECC error.
DriverEvent doubleBitError(unsigned int gpu, const std::string& uuid);

// Writes the event to the log.
void logDriverEvent(const DriverEvent& event);

class DriverEvents {
  public:
    // After a poll: whether the session is open now, and what the poll
    // collected (its devices, and the errors of the failing calls).
    std::vector<DriverEvent> observe(bool sessionOpen, const Collection& c);

  private:
    enum class State { Unknown, Open, Closed };
    State state_ = State::Unknown;
    std::map<std::string, unsigned int> seen_; // UUID to index, of every device read
    std::set<std::string> lost_;               // UUIDs said lost and not back yet
};
