// The exposition of a collection, in the Prometheus text format (0.0.4) or
// in OpenMetrics (1.0.0), from one list of families: every family once,
// with its HELP and TYPE lines and all its samples together, in a fixed
// order; no time stamps; "\n" line ends. Pure: the text goes to a sink in
// pieces of at most about 64 KiB.
//
// OpenMetrics differs in its counters only: the family is named without
// "_total" in HELP and TYPE, its samples keep it, and each is followed by a
// "_created" sample with the same labels (when the counter started, in
// seconds since the epoch). Its HELP texts escape '"' too, and the text
// ends with kOpenMetricsEnd after the last family, which the caller
// appends: other families (the exporter's own figures) may follow.
#pragma once

#include "collection.h"
#include "usage.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

enum class MetricsFormat { Text, OpenMetrics };

inline constexpr std::string_view kOpenMetricsEnd = "# EOF\n";

// Hands the families of c to sink, piece by piece, in order; with usage
// (the long-running mode), the usage counters' families after the others.
void writeExposition(const Collection& c, const std::function<void(std::string_view)>& sink,
                     const std::vector<UsageRow>* usage = nullptr,
                     MetricsFormat format = MetricsFormat::Text);

// The whole exposition as one text; in OpenMetrics with its end.
std::string exposition(const Collection& c, const std::vector<UsageRow>* usage = nullptr,
                       MetricsFormat format = MetricsFormat::Text);

// Appends a family's HELP and TYPE lines. A counter's name ends in "_total",
// which OpenMetrics leaves out of them.
void appendFamily(std::string& out, MetricsFormat format, std::string_view name,
                  std::string_view type, std::string_view help);

// Appends a counter's "_created" sample in OpenMetrics: name without
// "_total", then "_created", labels (as "{...}" or empty) and the time.
void appendCreated(std::string& out, std::string_view name, std::string_view labels,
                   std::uint64_t epochMicros);

// Appends text as a label value: backslash, double quote and line feed
// escaped as \\, \" and \n, everything else as it is.
void appendLabelValue(std::string& out, std::string_view text);

// Appends value / 10^decimals as exact decimal text, without trailing zeros
// in the fraction: (87, 2) is "0.87", (100, 2) is "1", (1500, 6) "0.0015".
// Every figure of the exposition is an integer count of some unit, so this
// is exact and needs no floating-point formatting.
void appendDecimal(std::string& out, std::uint64_t value, unsigned int decimals);
