/*
 * Asks Windows for this process's times, memory and handle count, and converts them to the units
 * of ExporterProcess. One failing call discards the whole result.
 */
#include "exporter_process.h"

#include <windows.h>

#include <psapi.h>

namespace {

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
std::uint64_t value(const FILETIME& t) {
    return (std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime;
}

} // namespace

std::optional<ExporterProcess> readExporterProcess() {
    HANDLE self = GetCurrentProcess();
    FILETIME creation{};
    FILETIME exit{};
    FILETIME kernel{};
    FILETIME user{};
    PROCESS_MEMORY_COUNTERS_EX memory{};
    memory.cb = sizeof memory;
    DWORD handles = 0;
    if (GetProcessTimes(self, &creation, &exit, &kernel, &user) == 0 ||
        GetProcessMemoryInfo(self, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory),
                             sizeof memory) == 0 ||
        GetProcessHandleCount(self, &handles) == 0) {
        return std::nullopt;
    }
    ExporterProcess p;
    // Kernel and user time together: 15,000,000 units become 1,500,000 microseconds, or 1.5 s.
    p.cpuMicros = (value(kernel) + value(user)) / 10; // 100 ns units
    p.startEpochMicros = unixMicrosOfFileTime(value(creation));
    p.residentBytes = memory.WorkingSetSize;
    p.virtualBytes = memory.PrivateUsage;
    p.openFds = handles;
    p.maxFds = 16'777'216; // the kernel's handle limit per process, as client_golang reports it
    return p;
}
