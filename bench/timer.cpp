// Times whole runs of commands, round by round: every round runs each
// command once, with its standard input and error on /dev/null and its
// standard output on /dev/null, or with --pipe on a pipe that the timer reads
// to the end and discards, as a monitoring script reading the output would.
// Round 1 runs them in the order given, round 2 starting from the second,
// and so on (A B C, B C A, C A B, ...), so that no command always runs
// right after the same other one, in caches it left warm or cold. Before
// the first round each command runs once untimed.
//
//   bench_timer [--pipe] ROUNDS [NAME=VALUE ...] :: LABEL [NAME=VALUE ...] PROGRAM [ARG ...] [::
//   ...]
//
// NAME=VALUE words before the first "::" set the environment of every
// command, those after a label that command's own. Prints one line a timed
// run: label, round, wall-clock microseconds from the spawn to the end of
// the wait, the child's peak resident set in KiB (ru_maxrss of that
// child, from wait4) and its CPU time in microseconds (ru_utime + ru_stime). Exits with 1 as soon
// as a command does not exit with 0.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

struct Command {
    std::string label;
    std::vector<std::string> environment; // NAME=VALUE, later ones win
    std::vector<std::string> arguments;
    std::vector<char*> envp;
    std::vector<char*> argv;
};

bool isAssignment(std::string_view word) {
    const std::size_t equals = word.find('=');
    return equals != std::string_view::npos && equals > 0 &&
           word.find_first_not_of(
               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") == equals;
}

void setVariable(std::vector<std::string>& environment, const std::string& assignment) {
    const std::size_t length = assignment.find('=') + 1;
    for (std::string& existing : environment) {
        if (existing.compare(0, length, assignment, 0, length) == 0) {
            existing = assignment;
            return;
        }
    }
    environment.push_back(assignment);
}

[[noreturn]] void usage() {
    std::fputs("usage: bench_timer [--pipe] ROUNDS [NAME=VALUE ...] :: LABEL [NAME=VALUE ...] "
               "PROGRAM [ARG ...] [:: ...]\n",
               stderr);
    std::exit(2);
}

std::int64_t nowMicroseconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// Reads fd to its end and discards what it read; false on a read error.
bool drain(int fd) {
    static char buffer[65536];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) {
            continue;
        }
        if (got == 0) {
            return true;
        }
        if (errno != EINTR) {
            std::perror("bench_timer: read");
            return false;
        }
    }
}

// One run; false when it did not exit with 0. With pipeOutput, the child's
// standard output is a fresh pipe, read to its end before the wait.
bool runOnce(Command& c, bool pipeOutput, std::int64_t& micros, long& maxRssKiB,
             std::int64_t& cpuMicros) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int ends[2] = {-1, -1};
    const std::int64_t start = nowMicroseconds();
    if (pipeOutput) {
        if (pipe2(ends, O_CLOEXEC) != 0) {
            std::perror("bench_timer: pipe2");
            posix_spawn_file_actions_destroy(&actions);
            return false;
        }
        posix_spawn_file_actions_adddup2(&actions, ends[1], 1); // clears O_CLOEXEC on 1
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    pid_t child = 0;
    const bool searchPath = c.arguments[0].find('/') == std::string::npos;
    const int error =
        searchPath
            ? posix_spawnp(&child, c.argv[0], &actions, nullptr, c.argv.data(), c.envp.data())
            : posix_spawn(&child, c.argv[0], &actions, nullptr, c.argv.data(), c.envp.data());
    posix_spawn_file_actions_destroy(&actions);
    bool drained = true;
    if (pipeOutput) {
        close(ends[1]);
        if (error == 0) {
            drained = drain(ends[0]);
        }
        close(ends[0]);
    }
    if (error != 0) {
        std::fprintf(stderr, "bench_timer: %s: %s\n", c.argv[0], std::strerror(error));
        return false;
    }
    int status = 0;
    rusage usage{};
    while (wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::perror("bench_timer: wait4");
            return false;
        }
    }
    micros = nowMicroseconds() - start;
    maxRssKiB = usage.ru_maxrss;
    cpuMicros =
        (static_cast<std::int64_t>(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000000 +
        usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench_timer: %s (%s) ended with status 0x%x\n", c.label.c_str(),
                     c.argv[0], static_cast<unsigned>(status));
        return false;
    }
    return drained;
}

} // namespace

int main(int argc, char** argv) {
    int at = 1;
    const bool pipeOutput = argc > 1 && std::strcmp(argv[1], "--pipe") == 0;
    if (pipeOutput) {
        ++at;
    }
    if (argc < at + 4) {
        usage();
    }
    char* end = nullptr;
    const long rounds = std::strtol(argv[at++], &end, 10);
    if (*end != '\0' || rounds < 1) {
        usage();
    }
    std::vector<std::string> common;
    for (char** e = environ; *e != nullptr; ++e) {
        common.emplace_back(*e);
    }
    for (; at < argc && std::strcmp(argv[at], "::") != 0; ++at) {
        if (!isAssignment(argv[at])) {
            usage();
        }
        setVariable(common, argv[at]);
    }
    std::vector<Command> commands;
    while (at < argc) {
        ++at; // "::"
        if (at >= argc) {
            usage();
        }
        Command c;
        c.label = argv[at++];
        c.environment = common;
        for (; at < argc && isAssignment(argv[at]); ++at) {
            setVariable(c.environment, argv[at]);
        }
        for (; at < argc && std::strcmp(argv[at], "::") != 0; ++at) {
            c.arguments.emplace_back(argv[at]);
        }
        if (c.arguments.empty()) {
            usage();
        }
        commands.push_back(std::move(c));
    }
    for (Command& c : commands) {
        for (std::string& s : c.environment) {
            c.envp.push_back(s.data());
        }
        c.envp.push_back(nullptr);
        for (std::string& s : c.arguments) {
            c.argv.push_back(s.data());
        }
        c.argv.push_back(nullptr);
    }

    std::int64_t micros = 0;
    long maxRss = 0;
    std::int64_t cpu = 0;
    for (Command& c : commands) {
        if (!runOnce(c, pipeOutput, micros, maxRss, cpu)) {
            return 1;
        }
    }
    for (long round = 1; round <= rounds; ++round) {
        for (std::size_t i = 0; i < commands.size(); ++i) {
            Command& c = commands[(i + static_cast<std::size_t>(round - 1)) % commands.size()];
            if (!runOnce(c, pipeOutput, micros, maxRss, cpu)) {
                return 1;
            }
            std::printf("%s\t%ld\t%lld\t%ld\t%lld\n", c.label.c_str(), round,
                        static_cast<long long>(micros), maxRss, static_cast<long long>(cpu));
        }
    }
    std::fflush(stdout);
    return 0;
}
