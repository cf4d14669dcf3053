// Linux: a pidfd per watched process. A pidfd refers to one process, not to
// its number: it polls readable once that process has ended, even when its
// pid already belongs to another. One poll() with no timeout is the whole
// check. Where pidfd_open is missing (kernels before 5.3) or refused (out of
// descriptors), the check reads /proc/PID/stat and compares the start time.
//
// Pidfds are descriptors: at most half of the descriptor limit goes to them,
// so that the listener's connections and the textfile always find one. The
// soft limit is raised to the hard one first (1024 is the common soft
// default, while a host can list 950 processes on each of its GPUs).
#include "process_watch.h"

#include "proc_stat.h"

#include <cstdio>

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace {

struct Watched {
    int fd = -1; // the pidfd, or -1 when the start time is compared instead
    std::uint64_t startTime = 0;
};

int openPidfd(std::uint32_t pid) {
    const long fd = syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U);
    if (fd >= 0) {
        (void)fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
    return static_cast<int>(fd);
}

// The start time of pid from /proc/PID/stat, 0 when it cannot be read.
std::uint64_t startTimeOf(std::uint32_t pid) {
    char path[32];
    const int length = std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
    if (length <= 0) {
        return 0;
    }
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    char buffer[1024];
    ssize_t got = 0;
    do {
        got = read(fd, buffer, sizeof buffer);
    } while (got < 0 && errno == EINTR);
    close(fd);
    if (got <= 0) {
        return 0;
    }
    const auto start =
        parseProcStatStartTime(std::string_view(buffer, static_cast<std::size_t>(got)));
    return start.value_or(0);
}

// How many pidfds may be held: half the descriptor limit, after raising
// the soft limit to the hard one.
std::size_t pidfdBudget() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 0;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    const rlim_t half = limit.rlim_cur == RLIM_INFINITY ? rlim_t{1} << 20 : limit.rlim_cur / 2;
    return static_cast<std::size_t>(std::min<rlim_t>(half, rlim_t{1} << 20));
}

} // namespace

struct ProcessWatch::State {
    std::map<std::uint32_t, Watched> watched;
    std::size_t pidfds = 0;
    std::size_t budget = pidfdBudget();
};

ProcessWatch::ProcessWatch() : state_(std::make_unique<State>()) {}

ProcessWatch::~ProcessWatch() {
    for (const auto& [pid, w] : state_->watched) {
        if (w.fd >= 0) {
            close(w.fd);
        }
    }
}

void ProcessWatch::add(std::uint32_t pid, std::uint64_t startTime) {
    remove(pid);
    Watched w;
    w.startTime = startTime;
    if (startTime == 0) {
        // A process /proc does not show (in another pid namespace, or gone
        // while NVML still lists it): nothing to check it against, so it
        // counts as the same while NVML lists it, rather than being asked
        // for again at every poll.
        state_->watched[pid] = w;
        return;
    }
    w.fd = state_->pidfds < state_->budget ? openPidfd(pid) : -1;
    // The pidfd was opened after the facts were read: the process may have
    // ended and its pid been taken in between. Only a start time read after
    // the pidfd proves the pidfd is of the process whose facts we hold.
    if (w.fd >= 0 && startTimeOf(pid) != startTime) {
        close(w.fd);
        w.fd = -1;
        w.startTime = ~std::uint64_t{0}; // never the same: same() answers false
    }
    if (w.fd >= 0) {
        ++state_->pidfds;
    }
    state_->watched[pid] = w;
}

void ProcessWatch::remove(std::uint32_t pid) {
    const auto found = state_->watched.find(pid);
    if (found == state_->watched.end()) {
        return;
    }
    if (found->second.fd >= 0) {
        close(found->second.fd);
        --state_->pidfds;
    }
    state_->watched.erase(found);
}

bool ProcessWatch::same(std::uint32_t pid) {
    const auto found = state_->watched.find(pid);
    if (found == state_->watched.end()) {
        return false;
    }
    const Watched& w = found->second;
    if (w.startTime == 0) {
        return true;
    }
    if (w.fd < 0) {
        return startTimeOf(pid) == w.startTime;
    }
    pollfd ended{w.fd, POLLIN, 0};
    const int ready = poll(&ended, 1, 0);
    return ready == 0;
}
