// korvane-metrics' messages on standard error, one line each. A long run
// writes them as the Prometheus exporters do: logfmt
//   time=2026-01-02T03:04:05.678Z level=info msg="serving http://[::]:10099/metrics"
//   address=[::]:10099
// or one JSON object a line
//   {"time":"2026-01-02T03:04:05.678Z","level":"info","msg":"serving ...","address":"[::]:10099"}
// A one-shot run, a command, writes plain lines: "korvane-metrics: TEXT".
// Lines are written whole, from any thread.
#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

enum class LogLevel { Debug, Info, Warn, Error };
enum class LogFormat { Plain, Logfmt, Json };

struct LogField {
    std::string_view key;
    std::string_view value;
};

// "debug", "info", "warn", "error" (any case); nothing for anything else.
std::optional<LogLevel> parseLogLevel(std::string_view text);
// "logfmt" or "json"; Plain has no name.
std::optional<LogFormat> parseLogFormat(std::string_view text);
std::string_view logLevelName(LogLevel level);

// The time as RFC 3339 in UTC with milliseconds: "2026-01-02T03:04:05.678Z".
std::string logTime(std::chrono::system_clock::time_point t);

// One message as a line, ending in "\n". Values are escaped so that a line
// stays one line and one record whatever they hold: logfmt quotes a value
// with a space, '=', '"', '\' or any byte outside printable ASCII and
// UTF-8, and escapes '"', '\', line ends, tabs and control bytes; JSON
// escapes as JSON does, bytes that are not UTF-8 becoming U+FFFD. A plain
// line is "korvane-metrics: " and the message, its control bytes escaped;
// the time, level and fields are left out (the message says it all).
std::string formatLogLine(LogFormat format, std::string_view time, LogLevel level,
                          std::string_view message, std::span<const LogField> fields);

// The level a line of formatLogLine names: logfmt's "level=..." or JSON's
// "level":"...", after the time; nothing for a plain line or any other text.
// For readers of the lines, such as the Windows service's Event Log.
std::optional<LogLevel> levelOfLine(std::string_view line);

// The process's settings: messages below level are dropped. Until set, Info
// and Plain.
void setLogOptions(LogLevel level, LogFormat format);
LogFormat logFormat();
bool logs(LogLevel level);

// Writes the message, when its level is logged, to standard error.
void logMessage(LogLevel level, std::string_view message, std::span<const LogField> fields = {});
inline void logMessage(LogLevel level, std::string_view message,
                       std::initializer_list<LogField> fields) {
    logMessage(level, message, std::span<const LogField>(fields.begin(), fields.size()));
}
