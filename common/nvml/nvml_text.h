// NVML's narrow texts (process names) as UTF-8. NVML hands them over in the
// system's ANSI code page on Windows and as the process's own bytes on Linux,
// possibly cut in the middle of a character at the buffer's end.
#pragma once

#include <string>
#include <string_view>

// Appends bytes as valid UTF-8: on Windows converted from the ANSI code page,
// on Linux decoded as UTF-8 with every invalid or cut sequence as U+FFFD.
void appendNvmlText(std::string& out, std::string_view bytes);
