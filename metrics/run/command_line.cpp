#include "command_line.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

namespace {

constexpr std::int64_t kLongestMilliseconds = std::int64_t{24} * 60 * 60 * 1000;

enum class Option {
    Textfile,
    TextfileInterval,
    PollInterval,
    UsageRetention,
    UsageLabels,
    ListenAddress,
    TelemetryPath,
    WebConfigFile,
};

struct OptionName {
    std::string_view name;
    Option option;
};

constexpr OptionName kOptions[] = {
    {"--textfile", Option::Textfile},
    {"--textfile.interval", Option::TextfileInterval},
    {"--poll-interval", Option::PollInterval},
    {"--usage.retention", Option::UsageRetention},
    {"--usage.labels", Option::UsageLabels},
    {"--web.listen-address", Option::ListenAddress},
    {"--web.telemetry-path", Option::TelemetryPath},
    {"--web.config.file", Option::WebConfigFile},
};

CommandLine usageError(std::string problem) {
    CommandLine line;
    line.action = CommandLine::Action::UsageError;
    line.problem = std::move(problem);
    return line;
}

const OptionName* findOption(std::string_view name) {
    for (const OptionName& o : kOptions) {
        if (o.name == name) {
            return &o;
        }
    }
    return nullptr;
}

std::string missingValue(std::string_view name, Option option) {
    return std::string(name) + (option == Option::Textfile ? " needs a path" : " needs a value");
}

// Sets option's value in line; the problem for a human, or "" when fine.
std::string setValue(CommandLine& line, Option option, std::string_view name,
                     std::string_view value) {
    switch (option) {
    case Option::Textfile:
        line.path = value;
        break;
    case Option::TextfileInterval:
    case Option::PollInterval:
    case Option::UsageRetention: {
        const auto duration = parseDuration(value);
        if (!duration) {
            return "not a duration for " + std::string(name) + ": " + std::string(value) +
                   " (a whole number with ms, s or m)";
        }
        if (option == Option::TextfileInterval) {
            line.textfileInterval = *duration;
        } else if (option == Option::PollInterval) {
            line.pollInterval = *duration;
        } else if (option == Option::UsageRetention) {
            line.usageRetention = *duration;
        }
        break;
    }
    case Option::UsageLabels: {
        const auto labels = parseOwnerLabels(value);
        if (!labels) {
            return "not a list of labels for --usage.labels: " + std::string(value) +
                   " (of user, session, pod_uid, container_id, slurm_job)";
        }
        line.usageLabels = *labels;
        break;
    }
    case Option::ListenAddress:
        line.web.listenAddresses.emplace_back(value);
        break;
    case Option::TelemetryPath:
        if (value.front() != '/') {
            return "--web.telemetry-path must begin with /";
        }
        line.web.telemetryPath = value;
        break;
    case Option::WebConfigFile:
        line.web.configFile = value;
        break;
    }
    return "";
}

// Which mode the options given make, or why they do not go together.
CommandLine chooseAction(CommandLine line, const std::vector<Option>& given) {
    const auto has = [&given](Option option) {
        return std::find(given.begin(), given.end(), option) != given.end();
    };
    if (has(Option::TextfileInterval) && !has(Option::Textfile)) {
        return usageError("--textfile.interval needs --textfile");
    }
    const bool listening = has(Option::ListenAddress);
    if (!listening && (has(Option::TelemetryPath) || has(Option::WebConfigFile))) {
        return usageError(
            std::string(has(Option::TelemetryPath) ? "--web.telemetry-path" : "--web.config.file") +
            " needs --web.listen-address");
    }
    if (listening || line.textfileInterval) {
        line.action = CommandLine::Action::LongRunning;
    } else if (has(Option::UsageRetention) || has(Option::UsageLabels)) {
        return usageError(
            std::string(has(Option::UsageRetention) ? "--usage.retention" : "--usage.labels") +
            " needs --textfile.interval or --web.listen-address");
    } else {
        line.action =
            has(Option::Textfile) ? CommandLine::Action::Textfile : CommandLine::Action::Print;
    }
    return line;
}

} // namespace

std::optional<std::chrono::milliseconds> parseDuration(std::string_view text) {
    std::int64_t number = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (ec != std::errc() || end == text.data() || number <= 0) {
        return std::nullopt;
    }
    const std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
    std::int64_t scale = 0;
    if (unit == "ms") {
        scale = 1;
    } else if (unit == "s") {
        scale = 1000;
    } else if (unit == "m") {
        scale = std::int64_t{60'000};
    } else {
        return std::nullopt;
    }
    if (number > kLongestMilliseconds / scale) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(number * scale);
}

CommandLine parseCommandLine(std::span<const std::string_view> args) {
    CommandLine line;
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        line.action = CommandLine::Action::Help;
        return line;
    }
    if (args.size() == 1 && args[0] == "--version") {
        line.action = CommandLine::Action::Version;
        return line;
    }
    std::vector<Option> given;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "--help" || arg == "-h" || arg == "--version") {
            return usageError("too many arguments");
        }
        const std::size_t equals = arg.find('=');
        const std::string_view name = arg.substr(0, equals);
        const OptionName* found = arg.starts_with("--") ? findOption(name) : nullptr;
        if (found == nullptr) {
            return usageError("unknown argument: " + std::string(arg));
        }
        const Option option = found->option;
        std::string_view value;
        if (equals != std::string_view::npos) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            return usageError(missingValue(name, option));
        }
        if (option != Option::ListenAddress &&
            std::find(given.begin(), given.end(), option) != given.end()) {
            return usageError(std::string(name) + " is given twice");
        }
        given.push_back(option);
        if (value.empty()) {
            return usageError(missingValue(name, option));
        }
        if (std::string problem = setValue(line, option, name, value); !problem.empty()) {
            return usageError(std::move(problem));
        }
    }
    return chooseAction(std::move(line), given);
}

std::string_view usageText() {
    return "Usage: korvane-metrics [--textfile PATH [--textfile.interval DURATION]]\n"
           "                       [--web.listen-address ADDRESS]... [OPTIONS]\n"
           "Prints every NVIDIA GPU and its processes, with their sessions and users, as\n"
           "Prometheus metrics (text format 0.0.4) on standard output.\n"
           "\n"
           "  --textfile PATH              write them to PATH instead, atomically (for the\n"
           "                               textfile collector of node_exporter or\n"
           "                               windows_exporter)\n"
           "  --textfile.interval DURATION run until stopped, rewriting PATH every DURATION\n"
           "  --web.listen-address ADDRESS run until stopped, serving the metrics over HTTP\n"
           "                               on HOST:PORT, [IPV6]:PORT or :PORT (every\n"
           "                               address); may be given more than once\n"
           "  --web.telemetry-path PATH    where the metrics are served (default /metrics)\n"
           "  --web.config.file FILE       TLS and basic authentication, in the exporters'\n"
           "                               web configuration format\n"
           "  --poll-interval DURATION     how often a long run reads NVML (default 1s)\n"
           "  --usage.retention DURATION   how long a long run keeps the usage counters of\n"
           "                               an owner without processes (default 15m)\n"
           "  --usage.labels LIST          the labels that key the usage counters, beside\n"
           "                               gpu and uuid (default\n"
           "                               user,session,pod_uid,container_id,slurm_job)\n"
           "  -h, --help                   show this text\n"
           "  --version                    show the version\n"
           "\n"
           "DURATION is a whole number with ms, s or m (250ms, 15s, 2m). Options take\n"
           "their value as the next argument or after = (--textfile=PATH).\n"
           "\n"
           "Exit status: 0 when every GPU was collected, or a long run was stopped; 1 when\n"
           "NVML failed in a single run (the metrics, with korvane_up 0, are still\n"
           "written); 2 for a usage error, a file that cannot be written, or a listener\n"
           "that cannot start.\n";
}

std::string_view versionText() {
    return "korvane-metrics " KORVANE_VERSION "\n";
}
