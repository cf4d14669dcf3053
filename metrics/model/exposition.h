// The Prometheus text exposition (format 0.0.4) of a collection: every family
// once, with its HELP and TYPE lines and all its samples together, in a fixed
// order; no time stamps; "\n" line ends. Pure: the text goes to a sink in
// pieces of at most about 64 KiB.
#pragma once

#include "collection.h"
#include "usage.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// Hands the exposition of c to sink, piece by piece, in order; with usage
// (the long-running mode), the usage counters' families after the others.
void writeExposition(const Collection& c, const std::function<void(std::string_view)>& sink,
                     const std::vector<UsageRow>* usage = nullptr);

// The whole exposition as one text.
std::string exposition(const Collection& c, const std::vector<UsageRow>* usage = nullptr);

// Appends text as a label value: backslash, double quote and line feed
// escaped as \\, \" and \n, everything else as it is.
void appendLabelValue(std::string& out, std::string_view text);

// Appends value / 10^decimals as exact decimal text, without trailing zeros
// in the fraction: (87, 2) is "0.87", (100, 2) is "1", (1500, 6) "0.0015".
// Every figure of the exposition is an integer count of some unit, so this
// is exact and needs no floating-point formatting.
void appendDecimal(std::string& out, std::uint64_t value, unsigned int decimals);
