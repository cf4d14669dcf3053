// korvane-metrics' command line. Without options: one exposition on
// standard output; "--textfile PATH": one exposition into PATH. With
// "--textfile.interval" or "--web.listen-address" the program runs until
// stopped: it polls NVML every "--poll-interval", keeps usage counters, and
// writes the textfile every interval and/or serves HTTP. Every option that
// takes a value takes it as the next argument or after "=".
#pragma once

#include "families.h"
#include "log.h"
#include "serving.h"
#include "usage.h"

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The labels that key the usage counters unless --usage.labels chooses; the
// platform's own (command_line_linux.cpp, command_line_windows.cpp).
OwnerLabelSet defaultUsageLabels();

struct CommandLine {
    enum class Action { Print, Textfile, LongRunning, Help, Version, UsageError };
    Action action = Action::Print;
    std::string path; // the textfile, empty for none
    std::optional<std::chrono::milliseconds> textfileInterval;
    std::chrono::milliseconds pollInterval{1000};
    std::chrono::milliseconds usageRetention{15 * 60 * 1000};
    // A new owner's usage counters published at 0 this long (0: not at all).
    std::chrono::milliseconds usageHold{60 * 1000};
    OwnerLabelSet usageLabels = defaultUsageLabels(); // see owner_labels.h
    WebOptions web;                                   // listenAddresses empty: no listener
    // korvane_build_info and process_* beside the GPU metrics over HTTP;
    // off with --web.disable-exporter-metrics.
    bool exporterMetrics = true;
    LogLevel logLevel = LogLevel::Info;
    std::optional<LogFormat> logFormat; // none: logfmt in a long run, plain lines else
    // --path.rootfs: user names from ROOT/etc/passwd; empty for the local NSS.
    std::string rootfs;
    Collectors collectors; // --collector.NAME, --no-collector.NAME
    std::string problem;   // for UsageError, a line for a human
};

// args without the program's name.
CommandLine parseCommandLine(std::span<const std::string_view> args);

// A duration as Prometheus writes it: whole numbers with units from the
// largest, each unit at most once, out of y (365 days), w, d, h, m, s and ms
// ("500ms", "15s", "1m30s", "1h", "1d"); at least 1 ms and at most a day;
// nothing for anything else.
std::optional<std::chrono::milliseconds> parseDuration(std::string_view text);

// Why path cannot be served as a plain absolute URL path, "" when it can:
// "/" and then segments of letters, digits and "-._~!$&'()*+,;=:@", no
// "." or ".." segment (clients fold them away), nothing else: no query,
// fragment, percent-encoding, space or control character.
std::string telemetryPathProblem(std::string_view path);

std::string_view usageText();
std::string_view versionText();
