// POSIX: SIGTERM and SIGINT end the run; SIGHUP asks for a reload; wakeWait
// wakes the wait the same way, for the poll thread. The handler only sets a flag and
// writes a byte to a pipe, which the waiting loop polls together with its
// deadline (the self-pipe pattern), so a signal wakes the wait at once.
#include "stop.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#include <utility>

namespace {

std::atomic<bool> stopping{false};
std::atomic<bool> reloading{false};
std::atomic<bool> woken{false};
std::function<void(int)> lastWords; // endProcess's, before the end
int wakeRead = -1;
int wakeWrite = -1;

void wake() {
    if (wakeWrite >= 0) {
        const char byte = 1;
        const ssize_t written = write(wakeWrite, &byte, 1);
        (void)written; // a full pipe is already awake
    }
}

void onSignal(int signal) {
    const int saved = errno;
    if (signal == SIGHUP) {
        reloading.store(true);
        wake();
    } else {
        requestStop();
    }
    errno = saved;
}

} // namespace

void installStopHandlers() {
    int fds[2];
    if (wakeRead < 0 && pipe(fds) == 0) {
        for (const int fd : fds) {
            (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
            (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
        wakeRead = fds[0];
        wakeWrite = fds[1];
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a blocking call returns EINTR
    (void)sigaction(SIGTERM, &action, nullptr);
    (void)sigaction(SIGINT, &action, nullptr);
    (void)sigaction(SIGHUP, &action, nullptr);
    // A closed pipe or socket must not end the program (a client that goes
    // away mid-answer, a reader of standard output that exits).
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    (void)sigaction(SIGPIPE, &ignore, nullptr);
}

void requestStop() {
    stopping.store(true);
    wake();
}

bool takeReloadRequest() {
    return reloading.exchange(false);
}

bool stopRequested() {
    return stopping.load();
}

bool waitForStopUntil(std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    while (!stopping.load() && !reloading.load()) {
        if (woken.exchange(false)) {
            return false;
        }
        const auto now = steady_clock::now();
        if (now >= deadline) {
            return false;
        }
        // Rounded up: a wait of less than a millisecond must still sleep,
        // or a short poll interval would spin.
        const long long left =
            std::min<long long>(ceil<milliseconds>(deadline - now).count(), 60'000);
        if (wakeRead < 0) {
            usleep(static_cast<useconds_t>(std::min<long long>(left, 100) * 1000));
            continue;
        }
        pollfd wake{wakeRead, POLLIN, 0};
        if (poll(&wake, 1, static_cast<int>(left)) > 0) {
            char drain[16];
            while (read(wakeRead, drain, sizeof drain) > 0) {
            }
        }
    }
    return stopping.load();
}

void wakeWait() {
    woken.store(true);
    wake();
}

void shieldFromStopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    (void)pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void atProcessEnd(std::function<void(int status)> last) {
    lastWords = std::move(last);
}

void endProcess(int status) {
    if (lastWords) {
        lastWords(status);
    }
    (void)std::fflush(stderr);
    std::_Exit(status);
}

void stopFinished() {}
