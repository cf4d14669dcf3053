#include "log.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

namespace {

std::atomic<LogLevel> gLevel{LogLevel::Info};
std::atomic<LogFormat> gFormat{LogFormat::Plain};

constexpr char kHex[] = "0123456789abcdef";

// The length of the UTF-8 sequence at text[at], 0 when it is not one.
std::size_t utf8Length(std::string_view text, std::size_t at) {
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b = byte(at);
    std::size_t n = 0;
    std::uint32_t low = 0;
    std::uint32_t cp = 0;
    if (b < 0x80) {
        return 1;
    }
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2, low = 0x80, cp = b & 0x1FU;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3, low = 0x800, cp = b & 0x0FU;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4, low = 0x10000, cp = b & 0x07U;
    } else {
        return 0;
    }
    if (at + n > text.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < n; ++i) {
        if ((byte(at + i) & 0xC0U) != 0x80U) {
            return 0;
        }
        cp = (cp << 6) | (byte(at + i) & 0x3FU);
    }
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    return cp < low || cp > 0x10FFFF || surrogate ? 0 : n;
}

void appendEscape(std::string& out, unsigned char b) {
    switch (b) {
    case '"':
        out += "\\\"";
        break;
    case '\\':
        out += "\\\\";
        break;
    case '\n':
        out += "\\n";
        break;
    case '\r':
        out += "\\r";
        break;
    case '\t':
        out += "\\t";
        break;
    default:
        out += "\\u00";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
}

bool isControl(unsigned char b) {
    return b < 0x20 || b == 0x7F;
}

// value between quotes, controls, quotes and backslashes escaped; a byte
// that is not UTF-8 as invalid(out, byte) writes it.
void appendQuoted(std::string& out, std::string_view value,
                  void (*invalid)(std::string& out, unsigned char b)) {
    out += '"';
    for (std::size_t i = 0; i < value.size();) {
        const auto b = static_cast<unsigned char>(value[i]);
        const std::size_t n = utf8Length(value, i);
        if (n == 0) {
            invalid(out, b);
            ++i;
        } else if (n == 1 && (isControl(b) || b == '"' || b == '\\')) {
            appendEscape(out, b);
            ++i;
        } else {
            out.append(value.substr(i, n));
            i += n;
        }
    }
    out += '"';
}

// logfmt: bare when it can be, else quoted with Go's escapes; a byte that is
// not UTF-8 as \xNN.
void appendLogfmtValue(std::string& out, std::string_view value) {
    bool bare = !value.empty();
    for (std::size_t i = 0; i < value.size() && bare;) {
        const auto b = static_cast<unsigned char>(value[i]);
        const std::size_t n = utf8Length(value, i);
        bare = n != 0 && b > 0x20 && b != 0x7F && b != '=' && b != '"' && b != '\\';
        i += n;
    }
    if (bare) {
        out += value;
        return;
    }
    appendQuoted(out, value, [](std::string& text, unsigned char b) {
        text += "\\x";
        text += kHex[b >> 4];
        text += kHex[b & 0xF];
    });
}

void appendJsonString(std::string& out, std::string_view value) {
    appendQuoted(out, value, [](std::string& text, unsigned char) {
        text += "\xEF\xBF\xBD"; // U+FFFD
    });
}

// Keys are the program's own; anything but [A-Za-z0-9_.-] becomes '_'.
std::string safeKey(std::string_view key) {
    std::string out(key.empty() ? "_" : key);
    for (char& c : out) {
        const bool fine = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
        if (!fine) {
            c = '_';
        }
    }
    return out;
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool sameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != b[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

std::optional<LogLevel> parseLogLevel(std::string_view text) {
    for (const LogLevel level :
         {LogLevel::Debug, LogLevel::Info, LogLevel::Warn, LogLevel::Error}) {
        if (sameIgnoringCase(text, logLevelName(level))) {
            return level;
        }
    }
    return std::nullopt;
}

std::optional<LogLevel> levelOfLine(std::string_view line) {
    // Both forms put the level right after the time, whose text has no
    // space or quote, before anything a message or field could forge.
    if (line.starts_with("time=")) {
        constexpr std::string_view mark = "level=";
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos || line.substr(space + 1, mark.size()) != mark) {
            return std::nullopt;
        }
        const std::size_t begin = space + 1 + mark.size();
        const std::size_t end = line.find(' ', begin);
        return parseLogLevel(line.substr(begin, end == std::string_view::npos ? end : end - begin));
    }
    constexpr std::string_view open = "{\"time\":\"";
    if (line.starts_with(open)) {
        constexpr std::string_view mark = ",\"level\":\"";
        const std::size_t close = line.find('"', open.size());
        if (close == std::string_view::npos || line.substr(close + 1, mark.size()) != mark) {
            return std::nullopt;
        }
        const std::size_t begin = close + 1 + mark.size();
        const std::size_t end = line.find('"', begin);
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        return parseLogLevel(line.substr(begin, end - begin));
    }
    return std::nullopt;
}

std::optional<LogFormat> parseLogFormat(std::string_view text) {
    if (text == "logfmt") {
        return LogFormat::Logfmt;
    }
    if (text == "json") {
        return LogFormat::Json;
    }
    return std::nullopt;
}

std::string_view logLevelName(LogLevel level) {
    switch (level) {
    case LogLevel::Debug:
        return "debug";
    case LogLevel::Info:
        return "info";
    case LogLevel::Warn:
        return "warn";
    case LogLevel::Error:
        return "error";
    }
    return "info";
}

std::string logTime(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(t);
    const auto day = floor<days>(ms);
    const year_month_day date(day);
    const hh_mm_ss<milliseconds> clock(ms - day);
    char text[40];
    (void)std::snprintf(
        text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
        static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
    return text;
}

std::string formatLogLine(LogFormat format, std::string_view time, LogLevel level,
                          std::string_view message, std::span<const LogField> fields) {
    std::string line;
    if (format == LogFormat::Json) {
        line += "{\"time\":";
        appendJsonString(line, time);
        line += ",\"level\":\"";
        line += logLevelName(level);
        line += "\",\"msg\":";
        appendJsonString(line, message);
        for (const LogField& f : fields) {
            line += ',';
            appendJsonString(line, safeKey(f.key));
            line += ':';
            appendJsonString(line, f.value);
        }
        line += "}\n";
        return line;
    }
    if (format == LogFormat::Plain) {
        // The message as it is but for line ends and control bytes, which
        // would break the line; its fields are for machines.
        line += "korvane-metrics: ";
        for (const char c : message) {
            if (isControl(static_cast<unsigned char>(c))) {
                appendEscape(line, static_cast<unsigned char>(c));
            } else {
                line += c;
            }
        }
        line += '\n';
        return line;
    }
    line += "time=";
    appendLogfmtValue(line, time);
    line += " level=";
    line += logLevelName(level);
    line += " msg=";
    appendLogfmtValue(line, message);
    for (const LogField& f : fields) {
        line += ' ';
        line += safeKey(f.key);
        line += '=';
        appendLogfmtValue(line, f.value);
    }
    line += '\n';
    return line;
}

void setLogOptions(LogLevel level, LogFormat format) {
    gLevel = level;
    gFormat = format;
}

LogFormat logFormat() {
    return gFormat;
}

bool logs(LogLevel level) {
    return level >= gLevel.load();
}

void logMessage(LogLevel level, std::string_view message, std::span<const LogField> fields) {
    if (!logs(level)) {
        return;
    }
    const std::string line =
        formatLogLine(gFormat, logTime(std::chrono::system_clock::now()), level, message, fields);
    static std::mutex mutex;
    const std::lock_guard<std::mutex> lock(mutex);
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
    (void)std::fflush(stderr);
}
