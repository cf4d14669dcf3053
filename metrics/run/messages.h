// The program's messages for a human, on standard error.
#pragma once

#include <string_view>

// Writes "korvane-metrics: TEXT" and a line end to standard error, flushed.
void complain(std::string_view text);
