// Idle processes for the process-table benchmark. Reads target counts from
// standard input, one a line; for each, forks children until that many are
// alive and answers the count reached on standard output; given a file name
// as its argument, it first writes the children's process IDs there, one a
// line, in the order they were forked. With --sessions first, every child
// leads a session of its own (setsid), so that a program that counts per
// session tells them apart. Every child blocks in pause() and dies with this
// process. At the end of the input, or on
// SIGTERM, SIGINT or SIGHUP, each child is sent SIGKILL by its process ID
// and reaped.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

volatile std::sig_atomic_t stopRequested = 0;

extern "C" void requestStop(int) {
    stopRequested = 1;
}

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

void setStopHandlers(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a signal ends the wait for input
    for (const int signal : kStopSignals) {
        sigaction(signal, &action, nullptr);
    }
}

[[noreturn]] void idleChild(pid_t parent, bool ownSession) {
    if (ownSession) {
        (void)setsid();
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
        _exit(0); // the parent is already gone
    }
    setStopHandlers(SIG_DFL);
    close(0); // the pipes to whoever drives this program stay theirs
    close(1);
    close(2);
    for (;;) {
        pause();
    }
}

void answer(std::size_t count) {
    std::printf("%zu\n", count);
    std::fflush(stdout);
}

bool writePids(const char* path, const std::vector<pid_t>& children) {
    std::FILE* file = std::fopen(path, "w");
    if (file == nullptr) {
        std::perror(path);
        return false;
    }
    for (const pid_t child : children) {
        std::fprintf(file, "%d\n", static_cast<int>(child));
    }
    const bool written = std::fflush(file) == 0;
    return std::fclose(file) == 0 && written;
}

void endChildren(const std::vector<pid_t>& children) {
    for (const pid_t child : children) {
        kill(child, SIGKILL);
    }
    for (const pid_t child : children) {
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    const bool ownSessions = argc > 1 && std::string(argv[1]) == "--sessions";
    const int first = ownSessions ? 2 : 1;
    const char* pidFile = argc > first ? argv[first] : nullptr;
    setStopHandlers(requestStop);
    const pid_t self = getpid();
    std::vector<pid_t> children;
    std::string line;
    char chunk[256];
    while (stopRequested == 0) {
        const ssize_t got = read(0, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        line.append(chunk, static_cast<std::size_t>(got));
        for (std::size_t end = line.find('\n'); end != std::string::npos; end = line.find('\n')) {
            const std::size_t target = std::strtoul(line.substr(0, end).c_str(), nullptr, 10);
            line.erase(0, end + 1);
            children.reserve(target);
            while (children.size() < target && stopRequested == 0) {
                std::fflush(stdout);
                const pid_t child = fork();
                if (child < 0) {
                    std::perror("bench_idle: fork");
                    break;
                }
                if (child == 0) {
                    idleChild(self, ownSessions);
                }
                children.push_back(child);
            }
            if (pidFile != nullptr && !writePids(pidFile, children)) {
                stopRequested = 1;
                break;
            }
            answer(children.size());
        }
    }
    endChildren(children);
    return 0;
}
