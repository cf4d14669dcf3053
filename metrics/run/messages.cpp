/*
 * Builds the whole line first, so that text and line end go out in one write.
 */
#include "messages.h"

#include <cstdio>
#include <string>

void complain(std::string_view text) {
    std::string line = "korvane-metrics: ";
    line.append(text).append("\n");
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
    (void)std::fflush(stderr);
}
