#include "child_process.h"

#include "background_child.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char**
    environ; // NOLINT(readability-redundant-declaration): POSIX has the program declare it

namespace {

void closeFd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// The test's own environment, with the entries of extra in place of any of
// the same names.
std::vector<std::string> environmentWith(const Environment& extra) {
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const bool replaced = std::any_of(extra.begin(), extra.end(), [entry](const auto& v) {
            const std::string& name = v.first;
            return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
                   entry[name.size()] == '=';
        });
        if (!replaced) {
            entries.emplace_back(entry);
        }
    }
    for (const auto& [name, value] : extra) {
        std::string entry = name;
        entry += '=';
        entry += value;
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Pointers to the strings, ended by the null pointer an exec call expects.
std::vector<char*> execVector(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (auto& s : strings) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Reads both pipes into their sinks until both are closed, and closes them.
void drain(int (&fds)[2], std::string* const (&sinks)[2]) {
    while (fds[0] >= 0 || fds[1] >= 0) {
        pollfd polled[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        if (poll(polled, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int k = 0; k < 2; ++k) {
            if (fds[k] >= 0 && (polled[k].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                char chunk[65536];
                const ssize_t got = read(fds[k], chunk, sizeof chunk);
                if (got > 0) {
                    sinks[k]->append(chunk, static_cast<std::size_t>(got));
                } else {
                    closeFd(fds[k]);
                }
            }
        }
    }
    closeFd(fds[0]);
    closeFd(fds[1]);
}

} // namespace

ChildResult runChild(const std::string& program, const std::vector<std::string>& args,
                     const Environment& extra) {
    ChildResult result;
    std::vector<std::string> envStrings = environmentWith(extra);
    const std::vector<char*> envp = execVector(envStrings);
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    const std::vector<char*> argv = execVector(argStrings);

    int outPipe[2];
    int errPipe[2];
    if (pipe(outPipe) != 0) {
        result.ending = "not started: pipe: " + std::string(std::strerror(errno));
        return result;
    }
    if (pipe(errPipe) != 0) {
        result.ending = "not started: pipe: " + std::string(std::strerror(errno));
        close(outPipe[0]);
        close(outPipe[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    posix_spawn_file_actions_addclose(&actions, outPipe[0]);
    posix_spawn_file_actions_addclose(&actions, errPipe[0]);

    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(outPipe[1]);
    close(errPipe[1]);
    int fds[2] = {outPipe[0], errPipe[0]};
    if (spawned != 0) {
        result.ending = "not started: posix_spawn: " + std::string(std::strerror(spawned));
        closeFd(fds[0]);
        closeFd(fds[1]);
        return result;
    }
    result.pid = pid;
    std::string* const sinks[2] = {&result.out, &result.err};
    drain(fds, sinks);
    int status = 0;
    pid_t waited = 0;
    while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Without WUNTRACED the child is reported only once it has ended: it
    // exited or a signal ended it. A failed wait is no exit status at all.
    if (waited < 0) {
        result.ending = "not waited for: " + std::string(std::strerror(errno));
    } else if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
        result.ending = "exit " + std::to_string(result.exitCode);
    } else {
        result.ending = "signal " + std::to_string(WTERMSIG(status));
    }
    return result;
}

std::pair<std::string, std::string> libraryPathEntry(const std::string& dir) {
    return {"LD_LIBRARY_PATH", dir};
}

const char* platformLineEnd() {
    return "\n";
}

std::string withPlatformLineEnds(const std::string& text) {
    return text;
}

long currentSessionId() {
    return static_cast<long>(getsid(0));
}

unsigned int ansiCodePage() {
    return 0; // NVML's texts are the processes' own bytes, read as UTF-8
}

// --- BackgroundChild ---

struct BackgroundChild::State {
    pid_t pid = -1;
    bool reaped = false;
    std::chrono::steady_clock::time_point stopAsked{};
    double stopSeconds = -1;
};

BackgroundChild::BackgroundChild(const std::string& program, const std::vector<std::string>& args,
                                 const Environment& extra, const std::string& outPath,
                                 const std::string& errPath)
    : state_(std::make_unique<State>()) {
    std::vector<std::string> env = environmentWith(extra);
    const std::vector<char*> envp = execVector(env);
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    const std::vector<char*> argv = execVector(argStrings);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
        state_->pid = pid;
    }
    posix_spawn_file_actions_destroy(&actions);
}

BackgroundChild::~BackgroundChild() {
    if (state_->pid > 0 && !state_->reaped) {
        kill(state_->pid, SIGKILL);
        int status = 0;
        while (waitpid(state_->pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

bool BackgroundChild::started() const {
    return state_->pid > 0;
}

long BackgroundChild::pid() const {
    return static_cast<long>(state_->pid);
}

void BackgroundChild::requestStop() {
    state_->stopAsked = std::chrono::steady_clock::now();
    if (state_->pid > 0 && !state_->reaped) {
        kill(state_->pid, SIGTERM);
    }
}

int BackgroundChild::wait(std::chrono::milliseconds limit) {
    if (state_->pid <= 0 || state_->reaped) {
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t got = waitpid(state_->pid, &status, WNOHANG);
        if (got == state_->pid) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(state_->pid, SIGKILL);
            while (waitpid(state_->pid, &status, 0) < 0 && errno == EINTR) {
            }
            state_->reaped = true;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    state_->reaped = true;
    state_->stopSeconds =
        state_->stopAsked == std::chrono::steady_clock::time_point{}
            ? -1
            : std::chrono::duration<double>(std::chrono::steady_clock::now() - state_->stopAsked)
                  .count();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double BackgroundChild::stopSeconds() const {
    return state_->stopSeconds;
}
