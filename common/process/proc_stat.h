// The parser of /proc/PID/stat, for the Linux process table and the
// process facts.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

struct ProcStat {
    std::uint32_t sessionId;
    std::string_view name; // the bytes between the first '(' and the last ')'
};

// Parses the text of /proc/PID/stat; nothing when it is not of that shape.
std::optional<ProcStat> parseProcStat(std::string_view text);

// The start time in /proc/PID/stat (field 22, clock ticks since boot);
// nothing when the text is not of that shape. Apart from parseProcStat so
// that Korvane's snapshot does not pay for fields it never uses.
std::optional<std::uint64_t> parseProcStatStartTime(std::string_view text);
