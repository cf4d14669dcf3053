// Runs a long-running program (korvane-metrics with --textfile.interval) for
// a number of its polls or a time, watching it from outside, then stops it
// with SIGTERM and reaps it.
//
//   bench_poll_run [--polls N] [--ms N] [--timeout MS] [--every MS] [--mark N]
//                  [--keep SRC DST] [NAME=VALUE ...] PROGRAM [ARG ...]
//
// The polls are counted as the program's voluntary context switches (from
// /proc/PID/status): between two polls it sleeps once in poll(2), and a poll
// itself never blocks. --polls stops it once N are counted (and fails when
// that has not happened within --timeout, default 10 minutes); --ms stops it
// after N ms. --every prints a line every MS ms:
//
//   sample  MS POLLS VMRSS_KIB VMHWM_KIB CPU_TICKS
//
// CPU_TICKS being utime + stime from /proc/PID/stat. Just before the stop it
// prints a last sample line and copies SRC to DST (--keep: a textfile that
// the program removes when it stops), and after the wait one line:
//
//   end     MS POLLS CPU_US MAXRSS_KIB
//
// CPU_US being ru_utime + ru_stime from wait4 and POLLS those counted at the
// stop. With --mark, once N polls are counted the program's time on a CPU is
// read (nanoseconds, the first field of /proc/PID/schedstat), and again at
// the stop, before the SIGTERM; the line before the end line is then
//
//   steady  POLLS CPU_NS MS
//
// the polls counted and the CPU time taken between the two, and the time
// between them: the cost of steady polls without the start-up and the stop
// (polls counted much faster than the program's interval were not polls
// but its start-up still blocking). NAME=VALUE words set the program's environment.
// Its standard input and output are /dev/null, its standard error is this program's. Exits with 1
// when the program ends before it is stopped or does not exit with 0. Signalled itself (SIGTERM,
// SIGINT, SIGHUP), it stops the program first.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

volatile pid_t watchedChild = 0;

extern "C" void stopChildAndExit(int) {
    if (watchedChild > 0) {
        kill(watchedChild, SIGTERM);
        waitpid(watchedChild, nullptr, 0);
    }
    _exit(1);
}

[[noreturn]] void usage() {
    std::fputs("usage: bench_poll_run [--polls N] [--ms N] [--timeout MS] [--every MS] "
               "[--mark N] [--keep SRC DST] [NAME=VALUE ...] PROGRAM [ARG ...]\n",
               stderr);
    std::exit(2);
}

long long number(const char* text) {
    char* end = nullptr;
    const long long n = std::strtoll(text, &end, 10);
    if (*end != '\0' || n < 0) {
        usage();
    }
    return n;
}

long long nowMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The number after "NAME:" in a /proc/PID/status text; -1 when missing.
long long statusField(const std::string& status, std::string_view name) {
    const std::string key = "\n" + std::string(name) + ":";
    const std::size_t at = status.find(key);
    if (at == std::string::npos) {
        return -1;
    }
    return std::strtoll(status.c_str() + at + key.size(), nullptr, 10);
}

struct Look {
    long long polls = -1;
    long long rssKiB = -1;
    long long hwmKiB = -1;
    long long cpuTicks = -1;
};

// The time pid has run on a CPU, in nanoseconds; -1 when not to be read.
long long runNanos(pid_t pid) {
    const std::string text = readAll("/proc/" + std::to_string(pid) + "/schedstat");
    return text.empty() ? -1 : std::atoll(text.c_str());
}

Look look(pid_t pid) {
    Look l;
    const std::string dir = "/proc/" + std::to_string(pid);
    const std::string status = "\n" + readAll(dir + "/status");
    l.polls = statusField(status, "voluntary_ctxt_switches");
    l.rssKiB = statusField(status, "VmRSS");
    l.hwmKiB = statusField(status, "VmHWM");
    const std::string stat = readAll(dir + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close != std::string::npos) {
        // After ") ": state is field 3; utime and stime are fields 14 and 15.
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        long long utime = 0;
        long long stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) {
                utime = std::atoll(field.c_str());
            } else if (i == 15) {
                stime = std::atoll(field.c_str());
            }
        }
        l.cpuTicks = utime + stime;
    }
    return l;
}

void printSample(long long ms, const Look& l) {
    std::printf("sample\t%lld\t%lld\t%lld\t%lld\t%lld\n", ms, l.polls, l.rssKiB, l.hwmKiB,
                l.cpuTicks);
    std::fflush(stdout);
}

bool copyFile(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    return static_cast<bool>(out);
}

} // namespace

int main(int argc, char** argv) {
    long long stopPolls = -1;
    long long stopMs = -1;
    long long timeoutMs = 10 * 60 * 1000;
    long long everyMs = -1;
    long long markPolls = -1;
    std::string keepFrom;
    std::string keepTo;
    int at = 1;
    for (; at < argc && std::strncmp(argv[at], "--", 2) == 0; ++at) {
        const std::string_view option = argv[at];
        if (option == "--keep") {
            if (at + 2 >= argc) {
                usage();
            }
            keepFrom = argv[at + 1];
            keepTo = argv[at + 2];
            at += 2;
            continue;
        }
        if (at + 1 >= argc) {
            usage();
        }
        const long long n = number(argv[++at]);
        if (option == "--polls") {
            stopPolls = n;
        } else if (option == "--ms") {
            stopMs = n;
        } else if (option == "--timeout") {
            timeoutMs = n;
        } else if (option == "--every") {
            everyMs = n;
        } else if (option == "--mark") {
            markPolls = n;
        } else {
            usage();
        }
    }
    if ((stopPolls < 0) == (stopMs < 0)) {
        usage(); // exactly one way to stop
    }
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        environment.emplace_back(*e);
    }
    for (; at < argc && std::strchr(argv[at], '=') != nullptr && argv[at][0] != '/'; ++at) {
        environment.emplace_back(argv[at]);
    }
    if (at >= argc) {
        usage();
    }
    std::vector<char*> envp;
    for (std::string& s : environment) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    struct sigaction action {};
    action.sa_handler = stopChildAndExit;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        sigaddset(&action.sa_mask, signal);
    }
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        sigaction(signal, &action, nullptr);
        sigaddset(&blocked, signal);
    }
    // The child's pid is known to the handler before a signal can arrive.
    sigset_t before;
    sigprocmask(SIG_BLOCK, &blocked, &before);
    pid_t child = 0;
    const long long start = nowMs();
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigmask(&attributes, &before);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    const int error = posix_spawn(&child, argv[at], &actions, &attributes, argv + at, envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        std::fprintf(stderr, "bench_poll_run: %s: %s\n", argv[at], std::strerror(error));
        return 1;
    }
    watchedChild = child;
    sigprocmask(SIG_SETMASK, &before, nullptr);

    long long nextSample = start;
    Look last;
    long long markedPolls = -1;
    long long markedNanos = -1;
    long long markedAt = -1;
    for (;;) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            std::fprintf(stderr, "bench_poll_run: %s ended by itself (status 0x%x)\n", argv[at],
                         static_cast<unsigned>(status));
            return 1;
        }
        const long long now = nowMs();
        last = look(child);
        if (markPolls >= 0 && markedPolls < 0 && last.polls >= markPolls) {
            markedNanos = runNanos(child);
            markedPolls = last.polls;
            markedAt = now;
        }
        const bool due = stopPolls >= 0 ? last.polls >= stopPolls : now - start >= stopMs;
        if (due) {
            break;
        }
        if (stopPolls >= 0 && now - start > timeoutMs) {
            std::fprintf(stderr, "bench_poll_run: %lld polls counted of %lld after %lld ms\n",
                         last.polls, stopPolls, now - start);
            kill(child, SIGTERM);
            waitpid(child, nullptr, 0);
            return 1;
        }
        if (everyMs > 0 && now >= nextSample) {
            printSample(now - start, last);
            nextSample += everyMs;
        }
        usleep(2000);
    }
    const long long stoppedAt = nowMs();
    const long long stopAt = stoppedAt - start;
    const long long stopNanos = markedPolls >= 0 ? runNanos(child) : -1;
    bool kept = true;
    if (!keepFrom.empty()) {
        kept = copyFile(keepFrom, keepTo);
        if (!kept) {
            std::fprintf(stderr, "bench_poll_run: could not copy %s\n", keepFrom.c_str());
        }
    }
    kill(child, SIGTERM);
    if (everyMs > 0) {
        printSample(stopAt, last);
    }
    int status = 0;
    rusage used{};
    while (wait4(child, &status, 0, &used) < 0) {
        if (errno != EINTR) {
            std::perror("bench_poll_run: wait4");
            return 1;
        }
    }
    const long long cpu =
        (static_cast<long long>(used.ru_utime.tv_sec) + used.ru_stime.tv_sec) * 1000000 +
        used.ru_utime.tv_usec + used.ru_stime.tv_usec;
    if (markedPolls >= 0) {
        std::printf("steady\t%lld\t%lld\t%lld\n", last.polls - markedPolls,
                    markedNanos >= 0 && stopNanos >= 0 ? stopNanos - markedNanos : -1,
                    stoppedAt - markedAt);
    }
    std::printf("end\t%lld\t%lld\t%lld\t%ld\n", stopAt, last.polls, cpu, used.ru_maxrss);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench_poll_run: %s ended with status 0x%x\n", argv[at],
                     static_cast<unsigned>(status));
        return 1;
    }
    return kept ? 0 : 1;
}
