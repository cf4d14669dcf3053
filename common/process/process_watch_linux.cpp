// Linux: a pidfd per watched process. A pidfd refers to one process, not to
// its number: it polls readable once that process has ended, even when its
// pid already belongs to another. Every pidfd is in one epoll set, so that
// one epoll_wait() with no timeout checks them all, costing what the ended
// ones cost, not what the running ones do (without epoll, one poll() over
// all of them). Where pidfd_open is missing (kernels before 5.3) or refused (out of
// descriptors), the check reads /proc/PID/stat and compares the start time.
//
// Pidfds are descriptors: the watch holds at most its share of the
// descriptor limit (see limitHeld; half the soft limit until told), so that
// the listener's connections and the textfile find theirs. A check that
// cannot be made for want of a descriptor (or memory) counts as the same:
// a known process is never taken for a new one because the check failed.
#include "process_watch.h"

#include "proc_stat.h"
#include "process_facts_parse.h"

#include <cstdio>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <optional>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace {

struct Watched {
    int fd = -1; // the pidfd, or -1 when the start time is compared instead
    std::uint64_t startTime = 0;
    bool ended = false; // its pidfd was seen readable
};

// What the epoll set says of a pidfd: its pid and descriptor, so that an
// event is matched to the watch it was registered for.
std::uint64_t eventData(std::uint32_t pid, int fd) {
    return std::uint64_t{pid} << 32 | static_cast<std::uint32_t>(fd);
}

int openPidfd(std::uint32_t pid) {
    const long fd = syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U);
    if (fd >= 0) {
        (void)fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
    return static_cast<int>(fd);
}

// The start time of pid from /proc/PID/stat, 0 when the process is not
// there; nothing when it could not be read for want of a descriptor or
// memory (the process may well be there).
std::optional<std::uint64_t> startTimeOf(std::uint32_t pid) {
    char path[32];
    const int length = std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
    if (length <= 0) {
        return 0;
    }
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return transientError(errno) ? std::nullopt : std::optional<std::uint64_t>(0);
    }
    char buffer[1024];
    ssize_t got = 0;
    do {
        got = read(fd, buffer, sizeof buffer);
    } while (got < 0 && errno == EINTR);
    const int error = got < 0 ? errno : 0;
    close(fd);
    if (got <= 0) {
        return transientError(error) ? std::nullopt : std::optional<std::uint64_t>(0);
    }
    const auto start =
        parseProcStatStartTime(std::string_view(buffer, static_cast<std::size_t>(got)));
    return start.value_or(0);
}

// Half the soft descriptor limit: the share of a watch not told its own.
std::size_t halfTheLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 0;
    }
    const rlim_t half = limit.rlim_cur == RLIM_INFINITY ? rlim_t{1} << 20 : limit.rlim_cur / 2;
    return static_cast<std::size_t>(std::min<rlim_t>(half, rlim_t{1} << 20));
}

} // namespace

struct ProcessWatch::State {
    std::unordered_map<std::uint32_t, Watched> watched;
    std::size_t pidfds = 0;
    std::size_t budget = halfTheLimit();
    int epoll = epoll_create1(EPOLL_CLOEXEC); // -1: a poll() over the pidfds instead
    std::vector<epoll_event> events;
    std::vector<pollfd> polled;
    std::vector<std::uint32_t> polledPids; // polled's

    // Marks every watched pidfd that has become readable as ended; false
    // when the OS could not be asked.
    bool noteEnded(std::span<const std::uint32_t> pids);
};

ProcessWatch::ProcessWatch() : state_(std::make_unique<State>()) {}

ProcessWatch::~ProcessWatch() {
    for (const auto& [pid, w] : state_->watched) {
        if (w.fd >= 0) {
            close(w.fd);
        }
    }
    if (state_->epoll >= 0) {
        close(state_->epoll);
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
    // the pidfd proves the pidfd is of the process whose facts we hold; where
    // that read finds no descriptor left, the start time is compared at each
    // check instead.
    if (w.fd >= 0) {
        const std::optional<std::uint64_t> now = startTimeOf(pid);
        if (!now || *now != startTime) {
            close(w.fd);
            w.fd = -1;
        }
        if (now && *now != startTime) {
            w.startTime = ~std::uint64_t{0}; // never the same: same() answers false
        }
    }
    if (w.fd >= 0 && state_->epoll >= 0) {
        // Reported once when the process ends; ended stays set after.
        epoll_event event{};
        event.events = EPOLLIN | EPOLLONESHOT;
        event.data.u64 = eventData(pid, w.fd);
        if (epoll_ctl(state_->epoll, EPOLL_CTL_ADD, w.fd, &event) != 0) {
            close(w.fd);
            w.fd = -1; // the start time compared instead
        }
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
        if (state_->epoll >= 0) {
            (void)epoll_ctl(state_->epoll, EPOLL_CTL_DEL, found->second.fd, nullptr);
        }
        close(found->second.fd);
        --state_->pidfds;
    }
    state_->watched.erase(found);
}

bool ProcessWatch::State::noteEnded(std::span<const std::uint32_t> pids) {
    if (epoll >= 0) {
        // Level-triggered and one-shot: every pidfd readable and not yet
        // reported comes in this one call.
        events.resize(std::max<std::size_t>(pidfds, 1));
        int ready = 0;
        do {
            ready = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 0);
        } while (ready < 0 && errno == EINTR);
        if (ready < 0) {
            return false;
        }
        for (int i = 0; i < ready; ++i) {
            const std::uint64_t data = events[static_cast<std::size_t>(i)].data.u64;
            const auto found = watched.find(static_cast<std::uint32_t>(data >> 32));
            if (found != watched.end() && found->second.fd >= 0 &&
                eventData(found->first, found->second.fd) == data) {
                found->second.ended = true;
            }
        }
        return true;
    }
    polled.clear();
    polledPids.clear();
    for (const std::uint32_t pid : pids) {
        const auto found = watched.find(pid);
        if (found != watched.end() && found->second.fd >= 0 && !found->second.ended) {
            polled.push_back(pollfd{found->second.fd, POLLIN, 0});
            polledPids.push_back(pid);
        }
    }
    if (polled.empty()) {
        return true;
    }
    int ready = 0;
    do {
        ready = poll(polled.data(), polled.size(), 0);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        return false;
    }
    for (std::size_t i = 0; i < polled.size(); ++i) {
        if (polled[i].revents != 0) {
            watched[polledPids[i]].ended = true;
        }
    }
    return true;
}

std::vector<bool> ProcessWatch::same(std::span<const std::uint32_t> pids) {
    // Where the OS could not be asked, ended stays as it was: a check that
    // cannot be made counts as the same.
    (void)state_->noteEnded(pids);
    std::vector<bool> answers(pids.size(), false);
    for (std::size_t i = 0; i < pids.size(); ++i) {
        const auto found = state_->watched.find(pids[i]);
        if (found == state_->watched.end()) {
            continue;
        }
        const Watched& w = found->second;
        if (w.startTime == 0) {
            answers[i] = true;
        } else if (w.fd < 0) {
            const std::optional<std::uint64_t> now = startTimeOf(pids[i]);
            answers[i] = !now || *now == w.startTime; // unread: cannot tell, so the same
        } else {
            answers[i] = !w.ended; // a failed poll cannot tell: the same
        }
    }
    return answers;
}

void ProcessWatch::limitHeld(std::size_t most) {
    state_->budget = most;
}

bool ProcessWatch::same(std::uint32_t pid) {
    const std::uint32_t pids[] = {pid};
    return same(pids)[0];
}
