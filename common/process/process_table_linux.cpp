// The process table from /proc: every numeric entry, one read of its stat.
#include "proc_stat.h"
#include "process_table.h"

#include "text.h"

#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The process ID a /proc entry names, or 0 when it is not a process.
std::int32_t entryPid(const char* name) {
    std::int32_t pid = 0;
    const char* end = name;
    while (*end != '\0') {
        ++end;
    }
    auto [last, ec] = std::from_chars(name, end, pid);
    if (ec != std::errc() || last != end || name[0] == '-' || name[0] == '+') {
        return 0;
    }
    return pid;
}

// The image name as wide text. Names are nearly always ASCII, which widens
// byte by byte; anything else goes through the UTF-8 decoder.
std::wstring imageName(std::string_view bytes) {
    for (const char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return decodeUtf8(bytes);
        }
    }
    return std::wstring(bytes.begin(), bytes.end());
}

} // namespace

void refreshProcessTable() {
    processTable.clear();
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return;
    }
    const int procFd = dirfd(proc);
    char path[32];
    char stat[4096];
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(proc); // NOLINT(concurrency-mt-unsafe): a stream of its own
        if (entry == nullptr) {
            if (errno != 0) {
                processTable.clear(); // a listing cut short is no snapshot
            }
            break;
        }
        const std::int32_t pid = entryPid(entry->d_name);
        if (pid <= 0) { // every process counts on Linux: PID 1 may well be the GPU job
            continue;
        }
        auto [end, ec] = std::to_chars(path, path + sizeof path - 6, pid);
        (void)ec; // a 32-bit ID always fits
        std::char_traits<char>::copy(end, "/stat", 6);
        const int fd = openat(procFd, path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            continue; // gone since the listing
        }
        const ssize_t got = read(fd, stat, sizeof stat);
        close(fd);
        if (got <= 0) {
            continue;
        }
        const auto parsed = parseProcStat(std::string_view(stat, static_cast<std::size_t>(got)));
        if (!parsed) {
            continue;
        }
        processTable.insert_or_assign(processTable.end(), pid,
                                      ProcessEntry{parsed->sessionId, imageName(parsed->name)});
    }
    closedir(proc);
}
