#include "exporter_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// The whole of a /proc text, by read(2) alone.
std::string readAll(const char* path) {
    std::string text;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char chunk[4096];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0) {
            break;
        }
        text.append(chunk, static_cast<std::size_t>(got));
    }
    close(fd);
    return text;
}

// The open descriptors. Linux 6.2 and later give their number as the size
// of /proc/self/fd, without a listing that grows with them (one pidfd per
// GPU process); older kernels say 0 there, and the folder is listed, less
// the descriptor the listing opens.
std::uint64_t openDescriptors() {
    struct stat folder {};
    if (stat("/proc/self/fd", &folder) == 0 && folder.st_size > 0) {
        return static_cast<std::uint64_t>(folder.st_size);
    }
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
    // The boot time and the clock do not change while the program runs; the
    // descriptor limit may (raised at the start), so it is read each time.
    static const std::string systemStat = readAll("/proc/stat");
    static const long ticks = sysconf(_SC_CLK_TCK);
    static const long page = sysconf(_SC_PAGESIZE);
    if (ticks <= 0 || page <= 0) {
        return std::nullopt;
    }
    return exporterProcessFromProc(readAll("/proc/self/stat"), readAll("/proc/self/limits"),
                                   systemStat, openDescriptors(), static_cast<std::uint64_t>(ticks),
                                   static_cast<std::uint64_t>(page));
}
