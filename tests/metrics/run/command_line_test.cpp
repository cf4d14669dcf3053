// korvane-metrics' command line, parsed.
#include "command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using std::chrono::milliseconds;

// Takes a vector so that a test can write its arguments as a braced list. The program's own name
// is not among them.
CommandLine parse(std::vector<std::string_view> args) {
    return parseCommandLine(args);
}

// A duration is a run of whole numbers with units, from the larger unit to the smaller and no unit
// twice, so 30s1m and 1m1m are refused. 1h1m1s1ms is 3,600,000 + 60,000 + 1,000 + 1 = 3,661,001
// ms. The bounds of 1ms and 1d hold for the sum and not for its parts: 0h15m and 1440m pass, 1441m
// and 1d1ms do not. The last two cases are numbers too large for 64 bits or at their very limit,
// which must be refused and not wrap round.
TEST(Duration, PrometheusForm) {
    // One day in milliseconds, 24 * 60 * 60 * 1000, the longest duration accepted.
    constexpr std::int64_t kDay = 86'400'000;
    const std::vector<std::pair<const char*, std::optional<milliseconds>>> cases = {
        {"250ms", milliseconds(250)},
        {"500ms", milliseconds(500)},
        {"15s", milliseconds(15'000)},
        {"2m", milliseconds(120'000)},
        {"1ms", milliseconds(1)},
        {"1h", milliseconds(3'600'000)},
        {"1m30s", milliseconds(90'000)},
        {"1h1m1s1ms", milliseconds(3'661'001)},
        {"1d", milliseconds(kDay)},
        {"23h59m59s999ms", milliseconds(kDay - 1)},
        {"1440m", milliseconds(kDay)},
        {"0h15m", milliseconds(900'000)},
        {"1441m", std::nullopt},
        {"1d1ms", std::nullopt},
        {"1w", std::nullopt},
        {"1y", std::nullopt},
        {"0s", std::nullopt},
        {"0", std::nullopt},
        {"-1s", std::nullopt},
        {"+1s", std::nullopt},
        {"1.5s", std::nullopt},
        {"15", std::nullopt},
        {"1m30", std::nullopt},
        {"s", std::nullopt},
        {"15 s", std::nullopt},
        {"15S", std::nullopt},
        {"30s1m", std::nullopt},
        {"1m1m", std::nullopt},
        {"1ms1s", std::nullopt},
        {"1mss", std::nullopt},
        {"1h-1m", std::nullopt},
        {"", std::nullopt},
        {"99999999999999999999s", std::nullopt},
        {"9223372036854775807ms", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parseDuration(text), expected) << text;
    }
}

// telemetryPathProblem returns an empty string for a path it accepts and the reason otherwise. A
// path must begin with / and hold none but the listed characters, which keeps out queries,
// fragments, percent escapes, control bytes and non-ASCII. A segment that is exactly . or .. is
// refused, while dots within a longer name, as in /a..b or /.well-known, are fine.
TEST(TelemetryPath, PlainAbsolutePathsOnly) {
    // The paths are std::string and not const char* so that the case with a NUL byte keeps all of
    // its four bytes; a C string would end at /m and pass.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/metrics", true},       {"/", true},
        {"/a/b-c_d.e~f", true},   {"/gpu:metrics@x;v=1", true},
        {"/.well-known/m", true}, {"/a..b", true},
        {"metrics", false},       {"", false},
        {"/metrics?x", false},    {"/metrics#x", false},
        {"/me trics", false},     {"/m%20", false},
        {"/m\tx", false},         {std::string("/m\0x", 4), false},
        {"/m\x7f", false},        {"/m\xc3\xa9", false},
        {"/<script>", false},     {"/a\"b", false},
        {"/a\\b", false},         {"/a/../metrics", false},
        {"/./metrics", false},    {"/a/.", false},
    };
    for (const auto& [path, plain] : cases) {
        EXPECT_EQ(telemetryPathProblem(path).empty(), plain) << path;
    }
    // A control byte is named by its hexadecimal value, so the message stays on one line; a
    // printable character is quoted instead, as '?' is in the usage errors below.
    EXPECT_EQ(telemetryPathProblem("/m\n"),
              "must be a plain path (letters, digits and -._~!$&'()*+,;=:@/), not byte 0x0A");
}

// The action follows from which options are present: nothing gives Print, a textfile alone gives
// Textfile, and a textfile interval, a listen address or the systemd socket gives LongRunning. The
// cases mix the --name=value and --name value forms, which must mean the same.
TEST(CommandLineParse, ModesAndValues) {
    const CommandLine printing = parse({});
    EXPECT_EQ(printing.action, CommandLine::Action::Print);
    EXPECT_EQ(printing.pollInterval, milliseconds(1000));
    EXPECT_EQ(printing.usageRetention, milliseconds(15 * 60'000));

    // The poll interval is accepted and ignored in a single run.
    const CommandLine once = parse({"--poll-interval=5s", "--textfile", "a.prom"});
    EXPECT_EQ(once.action, CommandLine::Action::Textfile);
    EXPECT_EQ(once.path, "a.prom");

    // The interval is what turns the textfile run into a long one; the path alone would write
    // once.
    const CommandLine file = parse({"--textfile=/x/k.prom", "--textfile.interval", "15s",
                                    "--poll-interval", "200ms", "--usage.retention=1m"});
    EXPECT_EQ(file.action, CommandLine::Action::LongRunning);
    EXPECT_EQ(file.path, "/x/k.prom");
    EXPECT_EQ(file.textfileInterval, milliseconds(15'000));
    EXPECT_EQ(file.pollInterval, milliseconds(200));
    EXPECT_EQ(file.usageRetention, milliseconds(60'000));
    // Every label by default but, where a session is every job (Linux), session.
    EXPECT_EQ(file.usageLabels | parseOwnerLabels("session").value(), kAllOwnerLabels);
    EXPECT_EQ(file.usageHold, milliseconds(60'000)); // as long as the retention: allowed
    // The default hold follows a shorter retention.
    EXPECT_EQ(parse({"--web.listen-address=:1", "--usage.retention", "20s"}).usageHold,
              milliseconds(20'000));
    // The hold, with 0 in any unit for none.
    for (const auto& [value, hold] :
         std::vector<std::pair<const char*, milliseconds>>{{"30s", milliseconds(30'000)},
                                                           {"0", milliseconds(0)},
                                                           {"0s", milliseconds(0)},
                                                           {"00ms", milliseconds(0)}}) {
        // Zero is allowed for this option alone among the durations tested here: parseDuration
        // refuses 0 and 0s, so the hold needs its own handling of zero. The textfile interval is
        // given because --usage.hold is refused in a single run.
        EXPECT_EQ(
            parse({"--textfile=k", "--textfile.interval=1s", "--usage.hold", value}).usageHold,
            hold)
            << value;
    }
    // The labels form a set, so the order in which they are listed makes no difference.
    EXPECT_EQ(parse({"--textfile=k", "--textfile.interval=1s", "--usage.labels=user,slurm_job"})
                  .usageLabels,
              parseOwnerLabels("slurm_job,user").value());
    EXPECT_TRUE(file.web.listenAddresses.empty());

    // --web.listen-address may be repeated, unlike --textfile, and the addresses keep the order in
    // which they were given.
    const CommandLine web = parse({"--web.listen-address=:10099", "--web.listen-address", "[::1]:9",
                                   "--web.telemetry-path=/m", "--web.config.file", "w.yml"});
    EXPECT_EQ(web.action, CommandLine::Action::LongRunning);
    EXPECT_EQ(web.web.listenAddresses, (std::vector<std::string>{":10099", "[::1]:9"}));
    EXPECT_EQ(web.web.telemetryPath, "/m");
    EXPECT_EQ(web.web.configFile, "w.yml");
    EXPECT_FALSE(web.textfileInterval);
    EXPECT_TRUE(web.exporterMetrics);
    EXPECT_EQ(web.rootfs, "");
    // A trailing slash is dropped, but / itself stays as it is: cutting it would leave the empty
    // string, which is the value when the option is not given.
    EXPECT_EQ(parse({"--path.rootfs", "/host/"}).rootfs, "/host");
    EXPECT_EQ(parse({"--path.rootfs=/", "--textfile", "a"}).rootfs, "/");
    EXPECT_EQ(parse({"--path.rootfs=/", "--textfile", "a"}).action, CommandLine::Action::Textfile);
    // The switch comes before the address it depends on, so what an option needs can be checked
    // only after all the arguments have been read.
    EXPECT_FALSE(
        parse({"--web.disable-exporter-metrics", "--web.listen-address", ":1"}).exporterMetrics);

    const CommandLine limited =
        parse({"--web.listen-address=:1", "--web.max-requests", "7", "--web.config.file=w"});
    EXPECT_EQ(limited.web.limits.maxRequests, 7U);
    // 40 is the limit when none is given; an explicit 0 is kept as 0 and stands for no limit.
    EXPECT_EQ(parse({"--web.listen-address=:1"}).web.limits.maxRequests, 40U);
    EXPECT_EQ(parse({"--web.listen-address=:1", "--web.max-requests=0"}).web.limits.maxRequests,
              0U);
    // --web.systemd-socket is a switch, listening in place of the addresses.
    const CommandLine activated = parse({"--web.systemd-socket", "--poll-interval", "2s"});
    EXPECT_EQ(activated.action, CommandLine::Action::LongRunning);
    EXPECT_TRUE(activated.web.systemdSocket);
    EXPECT_TRUE(activated.web.listenAddresses.empty());
    // With =false the switch counts as not set, so the run stays a single printing one and does
    // not wait for a socket.
    EXPECT_EQ(parse({"--web.systemd-socket=false"}).action, CommandLine::Action::Print);

    // A value may itself begin with "--" or hold "=".
    EXPECT_EQ(parse({"--textfile", "--odd=name"}).path, "--odd=name");
    // The split is at the first =, and the rest belongs to the value.
    EXPECT_EQ(parse({"--textfile=a=b"}).path, "a=b");
    EXPECT_EQ(parse({"-h"}).action, CommandLine::Action::Help);

    // The log options leave the action alone. The format has no fixed default here: it stays empty
    // until given, so later code can tell an explicit choice from none.
    EXPECT_EQ(printing.logLevel, LogLevel::Info);
    EXPECT_EQ(printing.logFormat, std::nullopt);
    const CommandLine logged = parse({"--log.level=debug", "--log.format", "json"});
    EXPECT_EQ(logged.action, CommandLine::Action::Print);
    EXPECT_EQ(logged.logLevel, LogLevel::Debug);
    EXPECT_EQ(logged.logFormat, LogFormat::Json);
}

// The problems are compared word for word, so a change of wording in the parser must be made here
// too. The cases cover missing values, options given twice, values that do not parse, options that
// need another one, and pairs that exclude each other. --help and -h must stand alone: beside any
// other argument they are one too many. A value such as -1s is still taken as the option's value,
// so the complaint is about the duration and not about an unknown argument.
TEST(CommandLineParse, UsageErrorsSayWhy) {
    const std::vector<std::pair<std::vector<std::string_view>, std::string>> cases = {
        {{"--textfile"}, "--textfile needs a path"},
        {{"--textfile="}, "--textfile needs a path"},
        {{"--poll-interval"}, "--poll-interval needs a value"},
        {{"--textfile.interval", "15s"}, "--textfile.interval needs --textfile"},
        {{"--textfile", "a", "--textfile", "b"}, "--textfile is given twice"},
        {{"--textfile", "a", "--textfile.interval", "15"},
         "not a duration for --textfile.interval: 15 (as 500ms, 15s, 1m30s, 1h or 1d: at least "
         "1ms, at most 1d)"},
        {{"--web.listen-address", ":1", "--web.telemetry-path", "/metrics?x"},
         "--web.telemetry-path must be a plain path (letters, digits and -._~!$&'()*+,;=:@/), "
         "not '?'"},
        {{"--web.config.file", "w.yml"}, "--web.config.file needs --web.listen-address"},
        {{"--web.telemetry-path", "/m"}, "--web.telemetry-path needs --web.listen-address"},
        {{"--web.listen-address", ":1", "--web.telemetry-path", "m"},
         "--web.telemetry-path must begin with /"},
        {{"--web.listen-address", ":1", "--web.telemetry-path", "/a/../m"},
         "--web.telemetry-path must not have a . or .. segment"},
        {{"--web.disable-exporter-metrics"},
         "--web.disable-exporter-metrics needs --web.listen-address"},
        {{"--web.listen-address", ":1", "--web.disable-exporter-metrics=true"},
         "--web.disable-exporter-metrics takes no value"},
        {{"--web.disable-exporter-metrics", "--web.listen-address", ":1",
          "--web.disable-exporter-metrics"},
         "--web.disable-exporter-metrics is given twice"},
        {{"--path.rootfs"}, "--path.rootfs needs a path"},
        {{"--path.rootfs="}, "--path.rootfs needs a path"},
        {{"--usage.retention", "1m"},
         "--usage.retention needs --textfile.interval or --web.listen-address"},
        {{"--usage.labels", "user"},
         "--usage.labels needs --textfile.interval or --web.listen-address"},
        {{"--usage.hold", "1m"}, "--usage.hold needs --textfile.interval or --web.listen-address"},
        {{"--web.listen-address", ":1", "--usage.hold", "-1s"},
         "not a duration for --usage.hold: -1s (as 500ms, 15s, 1m30s, 1h or 1d: at least 1ms, "
         "at most 1d)"},
        {{"--web.listen-address", ":1", "--usage.hold", "0x"},
         "not a duration for --usage.hold: 0x (as 500ms, 15s, 1m30s, 1h or 1d: at least 1ms, "
         "at most 1d)"},
        {{"--web.listen-address", ":1", "--usage.retention", "30s", "--usage.hold", "1m"},
         "--usage.hold must not be longer than --usage.retention"},
        {{"--web.listen-address", ":1", "--usage.labels", "user,gpu"},
         "not a list of labels for --usage.labels: user,gpu (of user, session, pod_uid, "
         "container_id, slurm_job, namespace, pod, container)"},
        {{"--textfile", "a", "b"}, "unknown argument: b"},
        {{"-textfile", "a"}, "unknown argument: -textfile"},
        {{"--help", "--version"}, "too many arguments"},
        {{"--log.level", "verbose"},
         "not a level for --log.level: verbose (debug, info, warn or error)"},
        {{"--log.format", "text"}, "not a format for --log.format: text (logfmt or json)"},
        {{"--log.level=warn", "--log.level=error"}, "--log.level is given twice"},
        {{"--textfile", "a", "-h"}, "too many arguments"},
        {{"--web.max-requests", "5"}, "--web.max-requests needs --web.listen-address"},
        {{"--web.listen-address", ":1", "--web.max-requests", "x"},
         "--web.max-requests needs a whole number (0 for no limit)"},
        {{"--web.listen-address", ":1", "--web.max-requests", "-1"},
         "--web.max-requests needs a whole number (0 for no limit)"},
        {{"--web.systemd-socket=maybe"}, "--web.systemd-socket takes no value, or =true or =false"},
        {{"--web.systemd-socket", "--web.listen-address", ":1"},
         "--web.systemd-socket and --web.listen-address do not go together"},
    };
    for (const auto& [args, problem] : cases) {
        const CommandLine line = parseCommandLine(args);
        EXPECT_EQ(line.action, CommandLine::Action::UsageError) << problem;
        EXPECT_EQ(line.problem, problem);
    }
}

} // namespace

namespace {

// Options for collectors change those they name and leave the others at their defaults: nvlink is
// not mentioned and stays on, while pcie_throughput, off by default, is switched on. They do not
// affect the action, which here comes from --textfile.
TEST(CommandLineParse, CollectorsOnAndOff) {
    const CommandLine line = parse({"--no-collector.health", "--collector.pcie_throughput",
                                    "--collector.errors", "--textfile", "out.prom"});
    ASSERT_EQ(line.action, CommandLine::Action::Textfile) << line.problem;
    EXPECT_FALSE(line.collectors.on(Collector::health));
    EXPECT_TRUE(line.collectors.on(Collector::pcie_throughput));
    EXPECT_TRUE(line.collectors.on(Collector::errors));
    EXPECT_TRUE(line.collectors.on(Collector::nvlink));
    // With no options the set equals a default-constructed Collectors, so the defaults are kept in
    // that one place.
    EXPECT_EQ(parse({}).collectors, Collectors());

    // Names are matched with their case, and the switches take no value, so =false is refused in
    // favour of the --no- form. Naming a collector twice is an error even when the two disagree;
    // the last one does not win.
    const struct {
        std::vector<std::string_view> args;
        std::string_view problem;
    } refused[] = {
        {{"--collector.gpu"}, "unknown collector: --collector.gpu"},
        {{"--no-collector.Health"}, "unknown collector: --no-collector.Health"},
        {{"--collector."}, "unknown collector"},
        {{"--collector.health=false"}, "unknown collector"},
        {{"--collector.health", "--no-collector.health"}, "collector health is named twice"},
    };
    for (const auto& r : refused) {
        const CommandLine bad = parse(r.args);
        EXPECT_EQ(bad.action, CommandLine::Action::UsageError) << r.args[0];
        // A part of the message is enough here, so the text around it may change without breaking
        // the test.
        EXPECT_NE(bad.problem.find(r.problem), std::string::npos) << bad.problem;
    }
}

// Walks the collectors' own table, so a collector added there without its line in the help text
// fails here. For health the line must end in "--collector.health, --no-collector.health"; the
// newline in the pattern keeps a longer name from matching.
TEST(CommandLineParse, HelpListsEveryCollectorBothWays) {
    for (const CollectorInfo& c : kCollectorInfo) {
        const std::string both =
            "--collector." + std::string(c.name) + ", --no-collector." + std::string(c.name) + "\n";
        EXPECT_NE(usageText().find(both), std::string_view::npos) << c.name;
    }
}

} // namespace
