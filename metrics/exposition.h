// The Prometheus text exposition (format 0.0.4) of a collection: every family
// once, with its HELP and TYPE lines and all its samples together, in a fixed
// order; no time stamps; "\n" line ends. Pure: the text goes to a sink in
// pieces of at most about 64 KiB.
#pragma once

#include "collection.h"

#include <functional>
#include <string>
#include <string_view>

// Hands the exposition of c to sink, piece by piece, in order.
void writeExposition(const Collection& c, const std::function<void(std::string_view)>& sink);

// The whole exposition as one text.
std::string exposition(const Collection& c);

// Appends text as a label value: backslash, double quote and line feed
// escaped as \\, \" and \n, everything else as it is.
void appendLabelValue(std::string& out, std::string_view text);

// Appends v as the shortest decimal text that reads back as v.
void appendDouble(std::string& out, double v);
