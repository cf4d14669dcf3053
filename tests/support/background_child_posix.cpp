#include "background_child.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ; // NOLINT(readability-redundant-declaration)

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
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        bool replaced = false;
        for (const auto& [name, value] : extra) {
            replaced = replaced || (entry.size() > name.size() && entry.starts_with(name) &&
                                    entry[name.size()] == '=');
        }
        if (!replaced) {
            env.emplace_back(entry);
        }
    }
    for (const auto& [name, value] : extra) {
        env.push_back(name + "=" + value);
    }
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStrings) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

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
        std::chrono::duration<double>(std::chrono::steady_clock::now() - state_->stopAsked).count();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double BackgroundChild::stopSeconds() const {
    return state_->stopSeconds;
}
