// The log's lines: the Go exporters' logfmt and JSON, plain lines, and
// values escaped so that a line stays one record.
#include "log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One fixed time for every line, so that the tests can compare whole lines.
const std::string kTime = "2026-01-02T03:04:05.678Z";

std::string line(LogFormat format, std::string_view message, std::vector<LogField> fields = {},
                 LogLevel level = LogLevel::Info) {
    return formatLogLine(format, kTime, level, message, fields);
}

TEST(LogLine, LogfmtAsTheExportersWriteIt) {
    EXPECT_EQ(
        line(LogFormat::Logfmt, "serving http://[::]:10099/metrics", {{"address", "[::]:10099"}}),
        "time=2026-01-02T03:04:05.678Z level=info msg=\"serving http://[::]:10099/metrics\" "
        "address=[::]:10099\n");
    EXPECT_EQ(line(LogFormat::Logfmt, "NVML back", {{"gpus", "2"}}, LogLevel::Warn),
              "time=2026-01-02T03:04:05.678Z level=warn msg=\"NVML back\" gpus=2\n");
    EXPECT_EQ(line(LogFormat::Logfmt, "stopped", {}, LogLevel::Debug),
              "time=2026-01-02T03:04:05.678Z level=debug msg=stopped\n");
}

TEST(LogLine, LogfmtValuesEscaped) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"a=b", "\"a=b\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\x", "\"C:\\\\x\""},
        {"two\nlines", "\"two\\nlines\""},
        {"cr\rtab\t", "\"cr\\rtab\\t\""},
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
        {"bell\x07", "\"bell\\u0007\""},
        {"del\x7f", "\"del\\u007f\""},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"bad\xff", "\"bad\\xff\""},
        {"cut\xc3", "\"cut\\xc3\""},
        {"sur\xed\xa0\x80", "\"sur\\xed\\xa0\\x80\""},
        {"long\xc0\xaf", "\"long\\xc0\\xaf\""},
    };
    for (const auto& [value, written] : cases) {
        EXPECT_EQ(
            line(LogFormat::Logfmt, "m", {{"k", value}}),
            std::string("time=").append(kTime).append(" level=info msg=m k=").append(written) +
                "\n")
            << value;
    }
    // A key that is not a plain word cannot forge a field.
    EXPECT_EQ(line(LogFormat::Logfmt, "m", {{"a b=c", "v"}, {"", "w"}}),
              "time=" + kTime + " level=info msg=m a_b_c=v _=w\n");
}

TEST(LogLine, JsonOneObjectALine) {
    EXPECT_EQ(line(LogFormat::Json, "serving", {{"address", ":1"}}, LogLevel::Error),
              "{\"time\":\"2026-01-02T03:04:05.678Z\",\"level\":\"error\",\"msg\":\"serving\","
              "\"address\":\":1\"}\n");
    // JSON text must be valid UTF-8, so the stray byte ff turns into the replacement character (ef
    // bf bd) and not into the \xff of logfmt. The quote in the key becomes an underscore, as in a
    // logfmt key.
    EXPECT_EQ(line(LogFormat::Json, "q\"\\\n\x01", {{"k\"", "caf\xc3\xa9\xff"}}),
              "{\"time\":\"" + kTime +
                  "\",\"level\":\"info\",\"msg\":\"q\\\"\\\\\\n\\u0001\",\"k_\":\"caf\xc3\xa9"
                  "\xef\xbf\xbd\"}\n");
}

TEST(LogLine, PlainIsTheMessageOnly) {
    // The plain form drops time, level and fields: neither the path nor Error shows in the line.
    EXPECT_EQ(
        line(LogFormat::Plain, "cannot write to standard output", {{"path", "x"}}, LogLevel::Error),
        "korvane-metrics: cannot write to standard output\n");
    // A line feed is escaped here too, though the form has no quotes, so one message stays one
    // line.
    EXPECT_EQ(line(LogFormat::Plain, "unknown argument: a\nb"),
              "korvane-metrics: unknown argument: a\\nb\n");
}

// A reader of the lines (the Windows service's Event Log) takes each line's
// level back, and no message or field can forge one.
TEST(LogLine, LevelReadBackFromTheLine) {
    // The message and a field both claim level=error, so a search for the first such text anywhere
    // would be wrong for three of the four levels.
    for (const LogFormat format : {LogFormat::Logfmt, LogFormat::Json}) {
        for (const LogLevel level :
             {LogLevel::Debug, LogLevel::Info, LogLevel::Warn, LogLevel::Error}) {
            EXPECT_EQ(levelOfLine(line(format, "x level=error", {{"level", "error"}}, level)),
                      level);
        }
    }
    // A plain line carries no level, and one written in its message must not count.
    EXPECT_EQ(levelOfLine(line(LogFormat::Plain, "level=info")), std::nullopt);
    EXPECT_EQ(levelOfLine("korvane-metrics: serving http://[::]:1/metrics"), std::nullopt);
    // The level counts only in the place where the writer puts it, right after the time. Behind
    // msg it is refused, in logfmt and in JSON alike.
    EXPECT_EQ(levelOfLine("time=x msg=\"a\" level=info"), std::nullopt);
    EXPECT_EQ(levelOfLine("{\"time\":\"x\",\"msg\":\"\",\"level\":\"info\"}"), std::nullopt);
    EXPECT_EQ(levelOfLine("time=x level=loud msg=y"), std::nullopt);
}

TEST(LogOptions, NamesAndLevels) {
    EXPECT_EQ(parseLogLevel("debug"), LogLevel::Debug);
    // Level names match in capitals too, but format names do not: JSON is refused below. Plain is
    // a real format that cannot be chosen by name.
    EXPECT_EQ(parseLogLevel("WARN"), LogLevel::Warn);
    EXPECT_EQ(parseLogLevel("error"), LogLevel::Error);
    EXPECT_EQ(parseLogLevel("warning"), std::nullopt);
    EXPECT_EQ(parseLogLevel(""), std::nullopt);
    EXPECT_EQ(parseLogFormat("json"), LogFormat::Json);
    EXPECT_EQ(parseLogFormat("logfmt"), LogFormat::Logfmt);
    EXPECT_EQ(parseLogFormat("plain"), std::nullopt);
    EXPECT_EQ(parseLogFormat("JSON"), std::nullopt);

    // The options are shared by the whole process. The test therefore ends by setting Info and
    // Plain, or later tests in the same program would run with Warn and JSON.
    setLogOptions(LogLevel::Warn, LogFormat::Json);
    EXPECT_FALSE(logs(LogLevel::Info));
    EXPECT_TRUE(logs(LogLevel::Warn));
    EXPECT_TRUE(logs(LogLevel::Error));
    EXPECT_EQ(logFormat(), LogFormat::Json);
    setLogOptions(LogLevel::Info, LogFormat::Plain);
}

TEST(LogTime, Rfc3339InUtcWithMilliseconds) {
    using namespace std::chrono;
    EXPECT_EQ(logTime(system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
    // A leap day and the last millisecond of a day: rounding up anywhere would change the date.
    EXPECT_EQ(logTime(sys_days{2024y / February / 29} + 23h + 59min + 59s + 999ms),
              "2024-02-29T23:59:59.999Z");
    // 5 ms and 900 us are written as .005: the rest below a millisecond is cut, where rounding
    // would give .006.
    EXPECT_EQ(logTime(sys_days{2026y / December / 20} + 12h + 3min + 4s + 5ms + 900us),
              "2026-12-20T12:03:04.005Z");
}

} // namespace
