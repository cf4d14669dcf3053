// What delay reads from its command line and how long that makes it wait.
#pragma once

#include <cstdint>
#include <optional>

// The whole seconds written at the start of text, read as std::strtol reads
// base 10 and saturated to the signed 32-bit range.
std::int32_t parseSeconds(const char* text);

// The wait for seconds, in milliseconds: 0 for a negative count, otherwise
// seconds * 1000 clamped to the longest exact 32-bit wait.
std::uint32_t waitMilliseconds(std::int32_t seconds);

// The wait an argument vector asks for, or nothing when it holds no argument
// after the program name. Only the first argument is read.
std::optional<std::uint32_t> requestedMilliseconds(int argc, const char* const* argv);

// The whole program: waits as the arguments ask and returns the exit status.
int runDelay(int argc, const char* const* argv);
