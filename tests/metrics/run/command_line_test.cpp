// korvane-metrics' command line, parsed.
#include "command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using std::chrono::milliseconds;

CommandLine parse(std::vector<std::string_view> args) {
    return parseCommandLine(args);
}

TEST(Duration, WholeNumbersWithAUnit) {
    const std::vector<std::pair<const char*, std::optional<milliseconds>>> cases = {
        {"250ms", milliseconds(250)},
        {"15s", milliseconds(15'000)},
        {"2m", milliseconds(120'000)},
        {"1ms", milliseconds(1)},
        {"1440m", milliseconds(86'400'000)},
        {"1441m", std::nullopt},
        {"0s", std::nullopt},
        {"-1s", std::nullopt},
        {"1.5s", std::nullopt},
        {"15", std::nullopt},
        {"s", std::nullopt},
        {"15 s", std::nullopt},
        {"15S", std::nullopt},
        {"1h", std::nullopt},
        {"", std::nullopt},
        {"99999999999999999999s", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parseDuration(text), expected) << text;
    }
}

TEST(CommandLineParse, ModesAndValues) {
    const CommandLine printing = parse({});
    EXPECT_EQ(printing.action, CommandLine::Action::Print);
    EXPECT_EQ(printing.pollInterval, milliseconds(1000));
    EXPECT_EQ(printing.usageRetention, milliseconds(15 * 60'000));

    // The poll interval is accepted and ignored in a single run.
    const CommandLine once = parse({"--poll-interval=5s", "--textfile", "a.prom"});
    EXPECT_EQ(once.action, CommandLine::Action::Textfile);
    EXPECT_EQ(once.path, "a.prom");

    const CommandLine file = parse({"--textfile=/x/k.prom", "--textfile.interval", "15s",
                                    "--poll-interval", "200ms", "--usage.retention=1m"});
    EXPECT_EQ(file.action, CommandLine::Action::LongRunning);
    EXPECT_EQ(file.path, "/x/k.prom");
    EXPECT_EQ(file.textfileInterval, milliseconds(15'000));
    EXPECT_EQ(file.pollInterval, milliseconds(200));
    EXPECT_EQ(file.usageRetention, milliseconds(60'000));
    EXPECT_TRUE(file.web.listenAddresses.empty());

    const CommandLine web = parse({"--web.listen-address=:10099", "--web.listen-address", "[::1]:9",
                                   "--web.telemetry-path=/m", "--web.config.file", "w.yml"});
    EXPECT_EQ(web.action, CommandLine::Action::LongRunning);
    EXPECT_EQ(web.web.listenAddresses, (std::vector<std::string>{":10099", "[::1]:9"}));
    EXPECT_EQ(web.web.telemetryPath, "/m");
    EXPECT_EQ(web.web.configFile, "w.yml");
    EXPECT_FALSE(web.textfileInterval);

    const CommandLine limited =
        parse({"--web.listen-address=:1", "--web.max-requests", "7", "--web.config.file=w"});
    EXPECT_EQ(limited.web.limits.maxRequests, 7U);
    EXPECT_EQ(parse({"--web.listen-address=:1"}).web.limits.maxRequests, 40U);
    EXPECT_EQ(parse({"--web.listen-address=:1", "--web.max-requests=0"}).web.limits.maxRequests,
              0U);
    // --web.systemd-socket is a switch, listening in place of the addresses.
    const CommandLine activated = parse({"--web.systemd-socket", "--poll-interval", "2s"});
    EXPECT_EQ(activated.action, CommandLine::Action::LongRunning);
    EXPECT_TRUE(activated.web.systemdSocket);
    EXPECT_TRUE(activated.web.listenAddresses.empty());
    EXPECT_EQ(parse({"--web.systemd-socket=false"}).action, CommandLine::Action::Print);

    // A value may itself begin with "--" or hold "=".
    EXPECT_EQ(parse({"--textfile", "--odd=name"}).path, "--odd=name");
    EXPECT_EQ(parse({"--textfile=a=b"}).path, "a=b");
    EXPECT_EQ(parse({"-h"}).action, CommandLine::Action::Help);
}

TEST(CommandLineParse, UsageErrorsSayWhy) {
    const std::vector<std::pair<std::vector<std::string_view>, std::string>> cases = {
        {{"--textfile"}, "--textfile needs a path"},
        {{"--textfile="}, "--textfile needs a path"},
        {{"--poll-interval"}, "--poll-interval needs a value"},
        {{"--textfile.interval", "15s"}, "--textfile.interval needs --textfile"},
        {{"--textfile", "a", "--textfile", "b"}, "--textfile is given twice"},
        {{"--textfile", "a", "--textfile.interval", "15"},
         "not a duration for --textfile.interval: 15 (a whole number with ms, s or m)"},
        {{"--web.config.file", "w.yml"}, "--web.config.file needs --web.listen-address"},
        {{"--web.telemetry-path", "/m"}, "--web.telemetry-path needs --web.listen-address"},
        {{"--web.listen-address", ":1", "--web.telemetry-path", "m"},
         "--web.telemetry-path must begin with /"},
        {{"--usage.retention", "1m"},
         "--usage.retention needs --textfile.interval or --web.listen-address"},
        {{"--textfile", "a", "b"}, "unknown argument: b"},
        {{"-textfile", "a"}, "unknown argument: -textfile"},
        {{"--help", "--version"}, "too many arguments"},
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
