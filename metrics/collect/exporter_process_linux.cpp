#include "exporter_process.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string readAll(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The entries of /proc/self/fd, less the one this count opens.
std::uint64_t openDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return 0;
    }
    std::uint64_t n = 0;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread reads this stream
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++n;
        }
    }
    closedir(dir);
    return n > 0 ? n - 1 : 0;
}

} // namespace

std::optional<ExporterProcess> readExporterProcess() {
    const long ticks = sysconf(_SC_CLK_TCK);
    const long page = sysconf(_SC_PAGESIZE);
    if (ticks <= 0 || page <= 0) {
        return std::nullopt;
    }
    return exporterProcessFromProc(
        readAll("/proc/self/stat"), readAll("/proc/self/limits"), readAll("/proc/stat"),
        openDescriptors(), static_cast<std::uint64_t>(ticks), static_cast<std::uint64_t>(page));
}
