// The least a process table from /proc can cost: list /proc and read each
// process's stat once, with one read, keeping its ID, session ID and name.
// Prints how many it kept.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

struct Process {
    std::int32_t pid;
    std::uint32_t sessionId;
    std::string name;
};

// The length of a /proc entry's name when it is a process ID, else 0.
std::size_t pidLength(const char* name) {
    std::size_t length = 0;
    for (; name[length] != '\0'; ++length) {
        if (name[length] < '0' || name[length] > '9' || length == 10) {
            return 0;
        }
    }
    return length;
}

// Skips one blank-separated field and its blank; false at the end.
bool skipField(std::string_view& rest) {
    const std::size_t blank = rest.find(' ');
    if (blank == std::string_view::npos) {
        return false;
    }
    rest.remove_prefix(blank + 1);
    return true;
}

} // namespace

int main() {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        std::perror("proc_scan: /proc");
        return 1;
    }
    const int procFd = dirfd(proc);
    std::vector<Process> table;
    char path[32];
    char stat[4096];
    while (const dirent* entry = readdir(proc)) {
        const std::size_t length = pidLength(entry->d_name);
        if (length == 0) {
            continue;
        }
        std::memcpy(path, entry->d_name, length);
        std::memcpy(path + length, "/stat", 6);
        const int fd = openat(procFd, path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        const ssize_t got = read(fd, stat, sizeof stat);
        close(fd);
        if (got <= 0) {
            continue;
        }
        // "pid (name) state ppid pgrp session ..."
        const std::string_view text(stat, static_cast<std::size_t>(got));
        const auto* first = static_cast<const char*>(std::memchr(stat, '(', text.size()));
        const auto* last = static_cast<const char*>(memrchr(stat, ')', text.size()));
        if (first == nullptr || last == nullptr || last < first) {
            continue;
        }
        const auto nameStart = static_cast<std::size_t>(first - stat) + 1;
        const auto nameEnd = static_cast<std::size_t>(last - stat);
        std::string_view rest = text.substr(nameEnd + 1);
        if (rest.empty() || rest[0] != ' ') {
            continue;
        }
        rest.remove_prefix(1);
        if (!skipField(rest) || !skipField(rest) || !skipField(rest)) {
            continue; // state, ppid, pgrp
        }
        std::uint32_t session = 0;
        for (std::size_t i = 0; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
            session = session * 10 + static_cast<std::uint32_t>(rest[i] - '0');
        }
        std::int32_t pid = 0;
        for (const char* d = entry->d_name; *d != '\0'; ++d) {
            pid = pid * 10 + (*d - '0');
        }
        table.push_back(
            Process{pid, session, std::string(text.substr(nameStart, nameEnd - nameStart))});
    }
    closedir(proc);
    std::printf("%zu\n", table.size());
    return 0;
}
