/*
 * Renders the exporter's build details and process figures as metric text, and fills those process
 * figures from the texts of Linux's /proc. exporterProcessFromProc takes the texts apart with
 * words, lineAfter and number, brings times to microseconds and memory to bytes, and gives nothing
 * when a needed figure is missing. Its result goes as the optional process to exporterExposition,
 * which writes through the append functions of exposition.h. The functions share no state, and
 * nothing is read from the system here.
 */
#include "exporter_metrics.h"

#include "exposition.h"

#include <charconv>
#include <vector>

namespace {

// The value is an integer, and decimals says how many of its last digits stand behind the point:
// 1500000 with 6 comes out as 1.5.
void gauge(std::string& out, MetricsFormat format, std::string_view name, std::string_view help,
           std::uint64_t value, unsigned int decimals = 0) {
    appendFamily(out, format, name, "gauge", help);
    out.append(name).append(" ");
    appendDecimal(out, value, decimals);
    out.append("\n");
}

// The whole text must be digits that fit 64 bits: an empty text, a sign, a trailing character or
// an overflow gives nothing.
std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return v;
}

// The words of text split at blanks.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t start = text.find_first_not_of(" \t\n", at);
        if (start == std::string_view::npos) {
            break;
        }
        const std::size_t end = text.find_first_of(" \t\n", start);
        // On the last word end is npos, and substr cuts the overlong count to what is left. The
        // words are views into text and valid only as long as it is.
        out.push_back(text.substr(start, end - start));
        at = end == std::string_view::npos ? text.size() : end;
    }
    return out;
}

// The rest of the line that begins with key, or nothing.
std::optional<std::string_view> lineAfter(std::string_view text, std::string_view key) {
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view line = text.substr(at, end - at);
        if (line.starts_with(key)) {
            return line.substr(key.size());
        }
        at = end + 1;
    }
    return std::nullopt;
}

} // namespace

std::string exporterExposition(const BuildInfo& build,
                               const std::optional<ExporterProcess>& process,
                               MetricsFormat format) {
    std::string out;
    appendFamily(out, format, "korvane_build_info", "gauge",
                 "A metric with a constant '1' value labeled by the version, revision and compiler "
                 "korvane-metrics was built from.");
    out.append("korvane_build_info{version=\"");
    appendLabelValue(out, build.version);
    out.append("\",revision=\"");
    appendLabelValue(out, build.revision);
    out.append("\",compiler=\"");
    appendLabelValue(out, build.compiler);
    out.append("\"} 1\n");
    if (!process) {
        return out;
    }
    const ExporterProcess& p = *process;
    // The one counter: its time counts from the process's start.
    constexpr std::string_view kCpu = "process_cpu_seconds_total";
    appendFamily(out, format, kCpu, "counter", "Total user and system CPU time spent in seconds.");
    out.append(kCpu).append(" ");
    appendDecimal(out, p.cpuMicros, 6);
    out.append("\n");
    if (format == MetricsFormat::OpenMetrics) {
        appendCreated(out, kCpu, "", p.startEpochMicros);
    }
    gauge(out, format, "process_max_fds", "Maximum number of open file descriptors.", p.maxFds);
    gauge(out, format, "process_open_fds", "Number of open file descriptors.", p.openFds);
    gauge(out, format, "process_resident_memory_bytes", "Resident memory size in bytes.",
          p.residentBytes);
    gauge(out, format, "process_start_time_seconds",
          "Start time of the process since unix epoch in seconds.", p.startEpochMicros, 6);
    gauge(out, format, "process_virtual_memory_bytes", "Virtual memory size in bytes.",
          p.virtualBytes);
    return out;
}

std::optional<ExporterProcess>
exporterProcessFromProc(std::string_view selfStat, std::string_view selfLimits,
                        std::string_view systemStat, std::uint64_t openFds,
                        std::uint64_t ticksPerSecond, std::uint64_t pageSize) {
    // The name, field 2, may hold blanks: the fields are counted from the
    // last ')'. After it come field 3 (state) and on.
    const std::size_t close = selfStat.rfind(')');
    // A tick rate of zero is refused because micros divides by it.
    if (close == std::string_view::npos || ticksPerSecond == 0) {
        return std::nullopt;
    }
    const std::vector<std::string_view> fields = words(selfStat.substr(close + 1));
    // Field n of the stat text is word n - 3 here, since the state, field 3, is word 0: field 14
    // is word 11. A text cut short gives nothing instead of a read past the end.
    const auto field = [&fields](std::size_t n) -> std::optional<std::uint64_t> {
        return n - 3 < fields.size() ? number(fields[n - 3]) : std::nullopt;
    };
    const auto utime = field(14);
    const auto stime = field(15);
    const auto start = field(22);
    const auto vsize = field(23);
    const auto rss = field(24);
    const auto btimeLine = lineAfter(systemStat, "btime ");
    const auto btime =
        btimeLine ? number(words(*btimeLine).empty() ? "" : words(*btimeLine)[0]) : std::nullopt;
    // "Max open files            1024                 1048576              files"
    const auto limitsLine = lineAfter(selfLimits, "Max open files");
    const auto limits = limitsLine ? words(*limitsLine) : std::vector<std::string_view>{};
    if (!utime || !stime || !start || !vsize || !rss || !btime || limits.empty()) {
        return std::nullopt;
    }
    // Whole seconds and the remaining ticks are scaled apart, so that a large tick count isn't
    // multiplied by a million first and overflows. At 100 ticks a second, 12345 ticks give
    // 123000000 + 450000 microseconds.
    const auto micros = [ticksPerSecond](std::uint64_t ticks) {
        return ticks / ticksPerSecond * 1'000'000 +
               ticks % ticksPerSecond * 1'000'000 / ticksPerSecond;
    };
    ExporterProcess p;
    p.cpuMicros = micros(*utime + *stime);
    // The start is counted in ticks since boot, so the boot time, in seconds since the epoch, is
    // added.
    p.startEpochMicros = *btime * 1'000'000 + micros(*start);
    p.virtualBytes = *vsize;
    p.residentBytes = *rss * pageSize;
    p.openFds = openFds;
    // The first word is the soft limit. No limit becomes the largest 64-bit value; a word that is
    // no number becomes 0 and doesn't discard the other figures.
    p.maxFds = limits[0] == "unlimited" ? ~std::uint64_t{0} : number(limits[0]).value_or(0);
    return p;
}

std::uint64_t unixMicrosOfFileTime(std::uint64_t fileTime) {
    constexpr std::uint64_t kUnixEpoch = 116'444'736'000'000'000; // 1970 in 100 ns since 1601
    // Times before 1970 give 0 because the unsigned subtraction would wrap. Ten units of 100 ns
    // make a microsecond and the rest is cut off: 25 units after the epoch give 2.
    return fileTime < kUnixEpoch ? 0 : (fileTime - kUnixEpoch) / 10;
}
