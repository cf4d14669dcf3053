#include "report.h"

namespace {

// Percentages are unsigned in NVML's record and printed as signed decimals.
std::int32_t percent(std::uint32_t value) {
    return static_cast<std::int32_t>(value);
}

} // namespace

void writeProcessEntry(const ProcessLine& line, std::uint64_t totalMemory, OutputMode mode,
                       Output& out) {
    const UtilizationSample& s = *line.sample;
    const std::uint64_t mib = memoryMiB(s.memUtil, totalMemory);
    if (mode == OutputMode::Wide) {
        out.text("Process Details=").i32(line.pid).text("#~#").i32(line.sessionId).text("#~#");
        if (line.namedByNvml) {
            out.name(line.nvmlName, true);
        } else {
            out.name(line.fallbackName, true);
        }
        out.text("#~#").i32(percent(s.memUtil)).text("#~#").u64(mib);
        out.text("#~#").i32(percent(s.smUtil)).text("#~#").i32(percent(s.encUtil));
        out.text("#~#").i32(percent(s.decUtil)).ch('\n');
        return;
    }
    out.text("\t Process ID\t: ").i32(line.pid);
    out.text("\n\t Session ID\t: ").i32(line.sessionId);
    out.text("\n\t Process Name\t: ");
    if (line.namedByNvml) {
        out.name(line.nvmlName, false).ch('\n');
    } else {
        out.name(line.fallbackName, false).ch('\n');
        out.flush();
    }
    out.text("\t Memory %\t: ").i32(percent(s.memUtil));
    out.text("%\n\t Memory in MiB\t: ").u64(mib);
    out.text(" MiB\n\t GPU\t\t: ").i32(percent(s.smUtil));
    out.text("%\n \t encUtil\t: ").i32(percent(s.encUtil));
    out.text("%\n \t decUtil\t: ").i32(percent(s.decUtil));
    out.text("%\n \t timeStamp\t: ").u64(s.timeStamp).text(" \n\n ");
}
