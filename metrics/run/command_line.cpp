/*
 * Turns the program's arguments into a CommandLine that says which mode to run and with which
 * settings, or what is wrong with them. parseCommandLine walks the arguments once: takeValue finds
 * an option's value, setValue checks and stores it, and setCollector handles the collector
 * switches. Rules that involve several options wait for chooseAction, after the last argument, so
 * options may come in whatever order. Helpers report a problem as text, with an empty string for
 * success, and the first problem ends the parse as a UsageError.
 */
#include "command_line.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

namespace {

// One day, 86,400,000 ms. parseDuration holds both each number with its unit and the running total
// to it, which also keeps its arithmetic far from overflow.
constexpr std::int64_t kLongestMilliseconds = std::int64_t{24} * 60 * 60 * 1000;

enum class Option {
    Textfile,
    TextfileInterval,
    PollInterval,
    UsageRetention,
    UsageHold,
    UsageLabels,
    ListenAddress,
    TelemetryPath,
    WebConfigFile,
    LogLevel,
    LogFormat,
    DisableExporterMetrics, // a switch: takes no value
    MaxRequests,
    SystemdSocket,
    PathRootfs,
};

struct OptionName {
    std::string_view name;
    Option option;
};

// findOption needs the whole name to match, so abbreviations are refused. The order matters too:
// chooseAction walks this table, so when several options lack what they need, its message names
// the first one here, not the first one typed.
constexpr OptionName kOptions[] = {
    {"--textfile", Option::Textfile},
    {"--textfile.interval", Option::TextfileInterval},
    {"--poll-interval", Option::PollInterval},
    {"--usage.retention", Option::UsageRetention},
    {"--usage.hold", Option::UsageHold},
    {"--usage.labels", Option::UsageLabels},
    {"--web.listen-address", Option::ListenAddress},
    {"--web.telemetry-path", Option::TelemetryPath},
    {"--web.config.file", Option::WebConfigFile},
    {"--log.level", Option::LogLevel},
    {"--log.format", Option::LogFormat},
    {"--web.disable-exporter-metrics", Option::DisableExporterMetrics},
    {"--web.max-requests", Option::MaxRequests},
    {"--web.systemd-socket", Option::SystemdSocket},
    {"--path.rootfs", Option::PathRootfs},
};

// Starts from a fresh CommandLine, so the settings already parsed are dropped and the caller gets
// defaults beside the problem.
CommandLine usageError(std::string problem) {
    CommandLine line;
    line.action = CommandLine::Action::UsageError;
    line.problem = std::move(problem);
    return line;
}

// The name must already be cut at its "=". The pointer goes into the constant table, so it stays
// valid after the call; null means no such option.
const OptionName* findOption(std::string_view name) {
    for (const OptionName& o : kOptions) {
        if (o.name == name) {
            return &o;
        }
    }
    return nullptr;
}

// Shared by the two ways a value can be missing: no argument left (takeValue) and an empty one, as
// in "--textfile=" (parseCommandLine).
std::string missingValue(std::string_view name, Option option) {
    return std::string(name) + (option == Option::Textfile || option == Option::PathRootfs
                                    ? " needs a path"
                                    : " needs a value");
}

// A zero duration in Prometheus' form: "0", "0s", "0ms", "0m" and the like.
bool zeroDuration(std::string_view text) {
    // The count of leading zeros, or npos when there is nothing but zeros. "0ms" gives 1 and the
    // unit "ms"; "5s" gives 0 and is refused; "05s" leaves "5s", which is no unit.
    const std::size_t digits = text.find_first_not_of('0');
    if (text.empty() || digits == 0) {
        return false;
    }
    // The min turns npos into the text's length, as substr throws for a start past the end: "000"
    // then leaves an empty unit and counts as zero.
    const std::string_view unit = text.substr(std::min(digits, text.size()));
    return unit.empty() || unit == "ms" || unit == "s" || unit == "m" || unit == "h" ||
           unit == "d" || unit == "w" || unit == "y";
}

// Sets the duration option names in line; the problem for a human, or "".
std::string setDuration(CommandLine& line, Option option, std::string_view name,
                        std::string_view value) {
    // Must come before parseDuration, which refuses a total of zero. The hold alone may be zero;
    // "0s" for an interval or the retention falls through to the error below.
    if (option == Option::UsageHold && zeroDuration(value)) {
        line.usageHold = std::chrono::milliseconds{0}; // no hold
        return "";
    }
    const auto duration = parseDuration(value);
    if (!duration) {
        return "not a duration for " + std::string(name) + ": " + std::string(value) +
               " (as 500ms, 15s, 1m30s, 1h or 1d: at least 1ms, at most 1d)";
    }
    if (option == Option::TextfileInterval) {
        line.textfileInterval = *duration;
    } else if (option == Option::PollInterval) {
        line.pollInterval = *duration;
    } else if (option == Option::UsageRetention) {
        line.usageRetention = *duration;
    } else if (option == Option::UsageHold) {
        line.usageHold = *duration;
    }
    return "";
}

// Sets option's value in line; the problem for a human, or "" when fine.
std::string setValue(CommandLine& line, Option option, std::string_view name,
                     std::string_view value) {
    // Each case checks its value before storing it. The value is never empty here, since
    // parseCommandLine refuses that first.
    switch (option) {
    case Option::Textfile:
        line.path = value;
        break;
    case Option::TextfileInterval:
    case Option::PollInterval:
    case Option::UsageRetention:
    case Option::UsageHold:
        return setDuration(line, option, name, value);
    case Option::UsageLabels: {
        const auto labels = parseOwnerLabels(value);
        if (!labels) {
            return "not a list of labels for --usage.labels: " + std::string(value) + " (of " +
                   ownerLabelNames(kAllOwnerLabels, ", ") + ")";
        }
        line.usageLabels = *labels;
        break;
    }
    case Option::ListenAddress:
        // The one option that adds instead of replacing, which is why parseCommandLine lets it
        // repeat. The addresses keep the order they were given in.
        line.web.listenAddresses.emplace_back(value);
        break;
    case Option::TelemetryPath:
        // The problem comes back as a phrase beginning with "must", so putting the option's name
        // before it makes the sentence.
        if (std::string problem = telemetryPathProblem(value); !problem.empty()) {
            return "--web.telemetry-path " + problem;
        }
        line.web.telemetryPath = value;
        break;
    case Option::WebConfigFile:
        line.web.configFile = value;
        break;
    case Option::LogLevel:
        if (const auto level = parseLogLevel(value)) {
            line.logLevel = *level;
        } else {
            return "not a level for --log.level: " + std::string(value) +
                   " (debug, info, warn or error)";
        }
        break;
    case Option::LogFormat:
        if (const auto format = parseLogFormat(value)) {
            line.logFormat = *format;
        } else {
            return "not a format for --log.format: " + std::string(value) + " (logfmt or json)";
        }
        break;
    case Option::DisableExporterMetrics:
        line.exporterMetrics = false;
        break;
    case Option::MaxRequests: {
        // Unsigned, so from_chars refuses "-1" instead of wrapping it. The test of end refuses
        // trailing text such as "40x", and values above 1,000,000 are refused as well.
        unsigned long number = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
        if (ec != std::errc() || end != value.data() + value.size() || number > 1'000'000) {
            return "--web.max-requests needs a whole number (0 for no limit)";
        }
        line.web.limits.maxRequests = number;
        break;
    }
    case Option::SystemdSocket:
        // "=false" is accepted and leaves the sockets off, yet the option still lands in the given
        // list. That is why chooseAction looks at the stored flag and not at whether the option
        // was named.
        if (value != "true" && value != "false") {
            return "--web.systemd-socket takes no value, or =true or =false";
        }
        line.web.systemdSocket = value == "true";
        break;
    case Option::PathRootfs:
        line.rootfs = value;
        // Stops at one character, so "/" stays "/" and does not become the empty string, which
        // stands for no root given.
        while (line.rootfs.size() > 1 && line.rootfs.back() == '/') {
            line.rootfs.pop_back(); // "/host/" and "/host" name one root
        }
        break;
    }
    return "";
}

// The value of the option args[i] names: after its "=", or the next
// argument, which it then takes (i moves on); a switch's value is its name.
// The problem for a human, or "" when fine.
std::string takeValue(std::span<const std::string_view> args, std::size_t& i, Option option,
                      std::string_view& value) {
    const std::string_view arg = args[i];
    // Only the first "=" splits, so "--textfile=/a=b" has the value "/a=b". Without one, equals is
    // npos and the name is the whole argument.
    const std::size_t equals = arg.find('=');
    const std::string_view name = arg.substr(0, equals);
    if (option == Option::DisableExporterMetrics) {
        // Even "=" with nothing after it is refused here, before the general check for empty
        // values.
        if (equals != std::string_view::npos) {
            return std::string(name) + " takes no value";
        }
        // Stands in for a value so that the caller's check for an empty one passes; setValue does
        // not read it.
        value = name;
    } else if (equals != std::string_view::npos) {
        value = arg.substr(equals + 1);
    } else if (option == Option::SystemdSocket) {
        // The next argument is not consumed: in "--web.systemd-socket true" the word "true" is
        // read as an argument of its own and refused as unknown. A value needs the "=" form.
        value = "true"; // a switch: no value of its own
    } else if (i + 1 < args.size()) {
        // Moves the caller's loop index past the value, so it is not parsed again as an option.
        // The argument is taken whatever it looks like, even with leading dashes.
        value = args[++i];
    } else {
        return missingValue(name, option);
    }
    return "";
}

// Which mode the options given make, or why they do not go together.
CommandLine chooseAction(CommandLine line, const std::vector<Option>& given) {
    // Tells an option that was given from one that merely has its default, which the fields of
    // line cannot show.
    const auto has = [&given](Option option) {
        return std::find(given.begin(), given.end(), option) != given.end();
    };
    if (has(Option::TextfileInterval) && !has(Option::Textfile)) {
        return usageError("--textfile.interval needs --textfile");
    }
    // Either source of sockets counts as listening. The web options below are refused without one,
    // since they would have nothing to act on.
    const bool listening = has(Option::ListenAddress) || line.web.systemdSocket;
    for (const OptionName& o : kOptions) {
        const bool web = o.option == Option::TelemetryPath || o.option == Option::WebConfigFile ||
                         o.option == Option::DisableExporterMetrics ||
                         o.option == Option::MaxRequests;
        if (web && !listening && has(o.option)) {
            return usageError(std::string(o.name) + " needs --web.listen-address");
        }
    }
    // Tests the stored flag, so "--web.systemd-socket=false" may stand beside a listen address.
    if (line.web.systemdSocket && has(Option::ListenAddress)) {
        return usageError("--web.systemd-socket and --web.listen-address do not go together");
    }
    // Finds the first usage option given, in table order, for the message below. It matters only
    // when the run turns out not to be a long one.
    const auto* const usageOption =
        std::find_if(std::begin(kOptions), std::end(kOptions), [&](const OptionName& o) {
            return (o.option == Option::UsageRetention || o.option == Option::UsageHold ||
                    o.option == Option::UsageLabels) &&
                   has(o.option);
        });
    // An interval implies a textfile, as the first check of this function has already refused one
    // without the other.
    if (listening || line.textfileInterval) {
        line.action = CommandLine::Action::LongRunning;
        // With the default hold of 1m, "--usage.retention 30s" alone lowers the hold to 30s.
        // "--usage.hold 1h" with the default retention of 15m is refused, because the user asked
        // for that hold explicitly.
        if (line.usageHold > line.usageRetention) {
            // An owner dropped while held would never show its time: the
            // default hold follows a shorter retention, a given one is refused.
            if (has(Option::UsageHold)) {
                return usageError("--usage.hold must not be longer than --usage.retention");
            }
            line.usageHold = line.usageRetention;
        }
    } else if (usageOption != std::end(kOptions)) {
        return usageError(std::string(usageOption->name) +
                          " needs --textfile.interval or --web.listen-address");
    } else {
        line.action =
            has(Option::Textfile) ? CommandLine::Action::Textfile : CommandLine::Action::Print;
    }
    return line;
}

} // namespace

// Checks in three steps: the leading slash, then each character, then the segments. The last step
// relies on the first, since it takes position 0 to be a slash.
std::string telemetryPathProblem(std::string_view path) {
    if (path.empty() || path.front() != '/') {
        return "must begin with /";
    }
    // "%", "?" and "#" are left out, which is what refuses percent-encoding, queries and
    // fragments.
    constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:@/";
    for (const char c : path) {
        const bool letterOrDigit =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letterOrDigit && kAllowed.find(c) == std::string_view::npos) {
            // char may be signed, and a byte from 0x80 up would then be negative and give a wrong
            // index into kHex. As unsigned, 0xC3 splits into C and 3 and shows as "byte 0xC3".
            const auto byte = static_cast<unsigned char>(c);
            // Visible ASCII is quoted as it is; a space, a control character or a byte past ASCII
            // would be unreadable in the message and is shown in hex.
            std::string shown = byte > 0x20 && byte < 0x7f ? "'" + std::string(1, c) + "'" : "";
            if (shown.empty()) {
                constexpr char kHex[] = "0123456789ABCDEF";
                shown = std::string("byte 0x") + kHex[byte >> 4] + kHex[byte & 0xF];
            }
            return "must be a plain path (letters, digits and -._~!$&'()*+,;=:@/), not " + shown;
        }
    }
    // at stands on the slash before a segment. For "/a/..", the first pass takes "a" between 0 and
    // 2, the second ".." from 2 to the end. The min replaces npos after the last slash, which ends
    // the loop. Only whole segments count, so "/a..b" passes.
    for (std::size_t at = 0; at < path.size();) {
        const std::size_t end = std::min(path.find('/', at + 1), path.size());
        const std::string_view segment = path.substr(at + 1, end - at - 1);
        if (segment == "." || segment == "..") {
            return "must not have a . or .. segment";
        }
        at = end;
    }
    return "";
}

// Reads number and unit pairs until the text is used up. "1m30s" adds 60,000, then 30,000, and
// returns 90,000 ms. The first pair that does not fit refuses the whole text.
std::optional<std::chrono::milliseconds> parseDuration(std::string_view text) {
    // Prometheus' units, from the largest; each at most once, in this order.
    struct Unit {
        std::string_view name;
        std::int64_t milliseconds;
    };
    constexpr std::int64_t kDay = std::int64_t{24} * 60 * 60 * 1000;
    constexpr Unit kUnits[] = {{"y", 365 * kDay}, {"w", 7 * kDay}, {"d", kDay}, {"h", 3'600'000},
                               {"m", 60'000},     {"s", 1000},     {"ms", 1}};
    std::int64_t total = 0;
    std::size_t next = 0; // the first unit still allowed
    while (!text.empty()) {
        std::int64_t number = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
        // from_chars accepts a minus sign for a signed type, so signs are refused by hand. A unit
        // without a number, or a number too large for 64 bits, shows up in ec.
        if (ec != std::errc() || end == text.data() || text.front() == '-' || text.front() == '+') {
            return std::nullopt;
        }
        text.remove_prefix(static_cast<std::size_t>(end - text.data()));
        // Searching from next on, not from the start, enforces the order: in "30s1m" the seconds
        // move next past "m", so nothing matches. A repeat such as "1s2s" fails the same way.
        std::size_t unit = next;
        // The longest unit name that matches: "ms" before "m".
        while (unit < std::size(kUnits) &&
               !(text.starts_with(kUnits[unit].name) &&
                 !(kUnits[unit].name == "m" && text.starts_with("ms")))) {
            ++unit;
        }
        // The first test keeps the index inside kUnits for the second. Dividing the limit, not
        // multiplying the number, avoids overflow: for hours it is 24, so "25h" is refused. For
        // weeks and years it is 0, so just a zero passes.
        if (unit == std::size(kUnits) ||
            number > kLongestMilliseconds / kUnits[unit].milliseconds) {
            return std::nullopt;
        }
        total += number * kUnits[unit].milliseconds;
        // Catches sums whose terms each fit, such as "1d1ms". The total was within a day before
        // the addition and the term is too, so the sum itself cannot overflow.
        if (total > kLongestMilliseconds) {
            return std::nullopt;
        }
        text.remove_prefix(kUnits[unit].name.size());
        next = unit + 1;
    }
    // Empty text never enters the loop and ends here with a total of 0, as does "0s".
    if (total <= 0) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(total);
}

namespace {

// "--collector.NAME" turns a collector on, "--no-collector.NAME" off: none
// for an argument of neither form, else the problem for a human or "".
std::optional<std::string> setCollector(CommandLine& line, std::string_view arg,
                                        std::vector<Collector>& given) {
    constexpr std::string_view kOn = "--collector.";
    constexpr std::string_view kOff = "--no-collector.";
    const bool on = arg.starts_with(kOn);
    // The two prefixes cannot both match, so the single flag on tells the forms apart from here
    // on.
    if (!on && !arg.starts_with(kOff)) {
        return std::nullopt;
    }
    // The rest of the argument is the name, with no split at "=", since these switches take no
    // value.
    const std::string_view name = arg.substr(on ? kOn.size() : kOff.size());
    const std::optional<Collector> collector = collectorNamed(name);
    if (!collector) {
        std::string known;
        for (const CollectorInfo& c : kCollectorInfo) {
            known += known.empty() ? "" : ", ";
            known += c.name;
        }
        return "unknown collector: " + std::string(arg) + " (of " + known + ")";
    }
    // Both forms share one list, so "--collector.pcie --no-collector.pcie" is refused too, and the
    // last one does not silently win.
    if (std::find(given.begin(), given.end(), *collector) != given.end()) {
        return "collector " + std::string(name) + " is named twice";
    }
    given.push_back(*collector);
    line.collectors.set(*collector, on);
    return "";
}

} // namespace

// Help and version count only as the sole argument; beside others they are refused in the loop. An
// empty args skips the loop and ends in the Print action with the defaults.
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
    std::vector<Collector> collectorsGiven;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "--help" || arg == "-h" || arg == "--version") {
            return usageError("too many arguments");
        }
        const std::size_t equals = arg.find('=');
        const std::string_view name = arg.substr(0, equals);
        // Collectors go first because their names are not in kOptions and would be unknown there.
        // No result means the argument is something else, an empty string that it was handled.
        if (const std::optional<std::string> problem = setCollector(line, arg, collectorsGiven)) {
            if (!problem->empty()) {
                return usageError(*problem);
            }
            continue;
        }
        const OptionName* found = arg.starts_with("--") ? findOption(name) : nullptr;
        if (found == nullptr) {
            return usageError("unknown argument: " + std::string(arg));
        }
        const Option option = found->option;
        std::string_view value;
        // May advance i, so the loop's next step starts after the value.
        if (std::string problem = takeValue(args, i, option, value); !problem.empty()) {
            return usageError(std::move(problem));
        }
        // Runs before setValue, so a second value never overwrites the first.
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
    // Needs the complete list: a check made inside the loop would refuse an option typed before
    // the one it depends on.
    return chooseAction(std::move(line), given);
}

// The view points at a string literal, so it stays valid for the whole run. Defaults, options and
// collector names are written out by hand and must be changed along with the code; the unknown
// collector message, by contrast, builds its list from kCollectorInfo.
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
           "  --web.disable-exporter-metrics\n"
           "                               leave korvane_build_info and the program's own\n"
           "                               process_* figures out of what is served\n"
           "  --web.max-requests N         requests served at once, 503 past them\n"
           "                               (default 40; 0 for no limit)\n"
           "  --web.systemd-socket         serve on the sockets systemd passes instead of\n"
           "                               --web.listen-address (socket activation)\n"
           "  --path.rootfs DIR            user names from DIR/etc/passwd and pod and\n"
           "                               container names from DIR/var/log/pods and\n"
           "                               DIR/var/log/containers, for a container with the\n"
           "                               node's root at DIR (Linux; default: the system's\n"
           "                               user database and /)\n"
           "  --poll-interval DURATION     how often a long run reads NVML (default 1s)\n"
           "  --usage.retention DURATION   how long a long run keeps the usage counters of\n"
           "                               an owner without processes (default 15m)\n"
           "  --usage.hold DURATION        how long a new owner's usage counters are\n"
           "                               published at 0 before its time shows, so that\n"
           "                               increase() counts a short job whole (default\n"
           "                               1m: two scrapes 30s apart, or the retention\n"
           "                               when shorter; 0 for none)\n"
           "  --usage.labels LIST          the labels that key the usage counters, beside\n"
           "                               gpu and uuid, of user, session, pod_uid,\n"
           "                               container_id, slurm_job, namespace, pod and\n"
           "                               container (default: all but session on Linux,\n"
           "                               where every job is a session; all on Windows)\n"
           "  --log.level LEVEL            the least level of message written on standard\n"
           "                               error: debug, info (default), warn or error\n"
           "  --log.format FORMAT          how a long run writes them: logfmt (default) or\n"
           "                               json; a single run writes plain lines unless\n"
           "                               this is given\n"
           "  --collector.NAME, --no-collector.NAME\n"
           "                               turn a group of metrics on or off; each is on\n"
           "                               by default but pcie_throughput (40 ms a GPU):\n"
           "    --collector.processes, --no-collector.processes\n"
           "    --collector.usage, --no-collector.usage\n"
           "    --collector.health, --no-collector.health\n"
           "    --collector.errors, --no-collector.errors\n"
           "    --collector.pcie, --no-collector.pcie\n"
           "    --collector.nvlink, --no-collector.nvlink\n"
           "    --collector.events, --no-collector.events\n"
           "    --collector.pcie_throughput, --no-collector.pcie_throughput\n"
           "  -h, --help                   show this text\n"
           "  --version                    show the version\n"
           "\n"
           "DURATION is as Prometheus writes it: whole numbers with units from the\n"
           "largest, out of d, h, m, s and ms (500ms, 15s, 1m30s, 1h, 1d), from 1ms to\n"
           "1d. Options take their value as the next argument or after =\n"
           "(--textfile=PATH).\n"
           "\n"
           "Exit status: 0 when every GPU was collected, or a long run was stopped; 1 when\n"
           "NVML failed in a single run (the metrics, with korvane_up 0, are still\n"
           "written); 2 for a usage error, a single run's file that cannot be written, a\n"
           "long run's textfile that never can be (no regular file at PATH, a folder\n"
           "on its way that is none, another writer holding PATH.lock), or a listener\n"
           "that cannot start. A long run logs any other textfile failure and retries.\n";
}

// KORVANE_VERSION has to be a macro for a string literal, as it is joined to its neighbours at
// compile time.
std::string_view versionText() {
    return "korvane-metrics " KORVANE_VERSION "\n";
}
