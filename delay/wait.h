// Blocking the calling thread, implemented once per platform.
#pragma once

#include <cstdint>

// Blocks for at least the given number of milliseconds; 0 still makes the call.
void blockFor(std::uint32_t milliseconds);
