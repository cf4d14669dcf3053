// korvane-metrics' command line. Without options: one exposition on
// standard output; "--textfile PATH": one exposition into PATH. With
// "--textfile.interval" or "--web.listen-address" the program runs until
// stopped: it polls NVML every "--poll-interval", keeps usage counters, and
// writes the textfile every interval and/or serves HTTP. Every option that
// takes a value takes it as the next argument or after "=".
#pragma once

#include "serving.h"

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct CommandLine {
    enum class Action { Print, Textfile, LongRunning, Help, Version, UsageError };
    Action action = Action::Print;
    std::string path; // the textfile, empty for none
    std::optional<std::chrono::milliseconds> textfileInterval;
    std::chrono::milliseconds pollInterval{1000};
    std::chrono::milliseconds usageRetention{15 * 60 * 1000};
    WebOptions web; // listenAddresses empty: no listener
    // korvane_build_info and process_* beside the GPU metrics over HTTP;
    // off with --web.disable-exporter-metrics.
    bool exporterMetrics = true;
    // --path.rootfs: user names from ROOT/etc/passwd; empty for the local NSS.
    std::string rootfs;
    std::string problem; // for UsageError, a line for a human
};

// args without the program's name.
CommandLine parseCommandLine(std::span<const std::string_view> args);

// A whole number of milliseconds, seconds or minutes ("250ms", "15s",
// "2m"), at least 1 ms and at most a day; nothing for anything else.
std::optional<std::chrono::milliseconds> parseDuration(std::string_view text);

std::string_view usageText();
std::string_view versionText();
