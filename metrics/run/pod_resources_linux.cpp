// The helper program is started once and asked a line at a time over a
// socket pair (no SIGPIPE when it has gone); it is ended and started again
// when it does not answer within the deadline and a second more, or dies.
// It is taken only from the one path fixed relative to the program, and
// only when its owner and mode pass the TLS module's rules.
#include "pod_resources.h"

#include "log.h"
#include "tls_module_file.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

extern char** environ; // NOLINT(readability-redundant-declaration)

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kHelperName = "korvane-metrics-podres";
// What the helper may take beyond the kubelet's deadline.
constexpr std::chrono::seconds kHelperSlack{1};

// The category returns a string of its own, whereas strerror may hand out a buffer shared with the
// program's other threads.
std::string reason(int error) {
    return std::generic_category().message(error);
}

// stat follows symbolic links, so the facts are the target's. folder picks which kind counts as
// right, a directory or a regular file. The mode keeps only the permission, set-id and sticky
// bits: st_mode 0100755 gives 0755. On failure the reason is in error and the facts are default
// ones, so callers must look at error first.
FileFacts factsOf(const std::string& path, bool folder, std::string& error) {
    struct stat s {};
    if (::stat(path.c_str(), &s) != 0) {
        error = path + ": " + reason(errno);
        return {};
    }
    return {folder ? S_ISDIR(s.st_mode) : S_ISREG(s.st_mode), static_cast<unsigned>(s.st_uid),
            static_cast<unsigned>(s.st_mode & 07777)};
}

// The helper's path, or "" with the reason in error.
std::string helperPath(std::string& error) {
    char program[PATH_MAX] = {};
    // readlink writes no terminator and returns the length, so the string is built from n; a
    // longer path would be cut at the buffer's size.
    const ssize_t n = ::readlink("/proc/self/exe", program, sizeof program - 1);
    if (n <= 0) {
        error = "/proc/self/exe: " + reason(errno);
        return {};
    }
    // Only the folder of the TLS module's path is used: the helper is looked for beside that
    // module, and the folder is judged along with the file.
    const std::filesystem::path module(
        tlsModulePath(std::string(program, static_cast<std::size_t>(n))));
    const std::string path = (module.parent_path() / kHelperName).string();
    const FileFacts folder = factsOf(module.parent_path().string(), true, error);
    // Not looked at when the folder already failed, so that error keeps the first reason.
    const FileFacts file = error.empty() ? factsOf(path, false, error) : FileFacts{};
    if (error.empty()) {
        // An empty refusal means that file and folder both pass; otherwise the path is put in
        // front of the reason.
        error = tlsModuleRefusal(file, folder, static_cast<unsigned>(::geteuid()));
        if (!error.empty()) {
            error = path + ": " + error;
        }
    }
    return error.empty() ? path : std::string();
}

// Whether text ends with the helper's last line, "ok" or "error ...".
bool lastLineCame(std::string_view text) {
    if (!text.ends_with('\n')) {
        return false;
    }
    text.remove_suffix(1);
    // For "a\nok\n" the text is now "a\nok", the last line end is at 1 and the line is "ok". For a
    // lone "ok" rfind gives npos, and npos + 1 wraps to 0, so the whole text is the line.
    const std::string_view line = text.substr(text.rfind('\n') + 1);
    return line == "ok" || line.starts_with("error\t");
}

// Owns one helper process and this side's socket to it. pid_ and fd_ are set together by start and
// cleared together by end, so a positive pid_ means both are usable. An exchange that breaks off
// ends the helper: an answer arriving late would otherwise be read as the reply to the next
// request. It has no lock, as only the watch's thread uses it, and no copies, since two owners
// would close and kill the same things.
class Helper {
  public:
    Helper(std::string socket) : socket_(std::move(socket)) {}
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;
    ~Helper() { end(); }

    // One answer, or none with the reason in error.
    std::optional<PodResources> ask(std::string& error) {
        // Started on the first ask, and again on the first one after end; a start that fails is
        // tried anew at the next ask.
        if (pid_ <= 0 && !start(error)) {
            return std::nullopt;
        }
        static constexpr std::string_view kRequest = "list\n";
        // A helper that died since the last answer shows up here as a failed send. The request is
        // not repeated at once: the next ask starts a new helper.
        if (::send(fd_, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(kRequest.size())) {
            error = "the helper is gone: " + reason(errno);
            end();
            return std::nullopt;
        }
        std::string text;
        // One limit for the whole answer, 2 s + 1 s = 3 s from here; pieces that keep trickling in
        // do not extend it.
        const Clock::time_point by = Clock::now() + PodResourcesWatch::kDeadline + kHelperSlack;
        for (;;) {
            // Read whole once its last line has come: a large node's answer
            // arrives in many pieces.
            if (lastLineCame(text)) {
                const HelperAnswer answer = parseHelperAnswer(text);
                // Here the exchange is complete even without resources, so the helper is left
                // running for the next ask.
                if (!answer.resources) {
                    error = answer.error;
                }
                return answer.resources;
            }
            // Rounded down to whole milliseconds, so with less than one left the deadline counts
            // as passed. That is tested before poll is called, because a negative timeout would
            // make poll wait without limit.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(by - Clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
                error = "no answer within the deadline";
                end();
                return std::nullopt;
            }
            char buffer[65536];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                error = n == 0 ? "the helper ended" : "the helper: " + reason(errno);
                end();
                return std::nullopt;
            }
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }

  private:
    // Sets pid_ and fd_ only once the helper runs; each failure before that closes what it opened
    // and leaves both at -1.
    bool start(std::string& error) {
        const std::string path = helperPath(error);
        if (path.empty()) {
            return false;
        }
        int pair[2] = {-1, -1};
        // Close-on-exec keeps both ends out of whatever the process starts; the copies made by
        // adddup2 at 0 and 1 lack the flag and so reach the helper. This side's pair[1] is closed
        // after the spawn, or recv would never report the end of a helper that died.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            error = "socketpair: " + reason(errno);
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
        posix_spawn_file_actions_adddup2(&actions, pair[1], 1);
        // gRPC's own messages would break the exporter's log format.
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // A clean signal mask and the default actions: this thread blocks
        // the stop signals.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        sigset_t all;
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        // The helper is told the kubelet's 2 s as "2000", without the slack, so that its own error
        // can still arrive before ask gives up.
        const std::string deadline = std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(PodResourcesWatch::kDeadline)
                .count());
        // argv takes pointers to writable characters, hence local copies, which live until
        // posix_spawn has returned.
        std::string name = kHelperName;
        std::string socket = socket_;
        std::string millis = deadline;
        char* argv[] = {name.data(), socket.data(), millis.data(), nullptr};
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(pair[1]);
        // posix_spawn returns the error number itself and need not set errno.
        if (spawned != 0) {
            ::close(pair[0]);
            error = "cannot start " + path + ": " + reason(spawned);
            return false;
        }
        pid_ = pid;
        fd_ = pair[0];
        return true;
    }

    // May be called again at no cost, as both members go back to -1: the destructor relies on that
    // after a failed ask. SIGKILL cannot be ignored, and waitpid then collects the process so that
    // no zombie stays behind.
    void end() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    std::string socket_;
    pid_t pid_ = -1;
    int fd_ = -1;
};

// A thread of its own asks the helper and leaves each result in current_, which readers fetch
// without waiting for the kubelet. mutex_ guards stop_ and current_; socket_ and interval_ do not
// change after construction and are read without it.
class HelperWatch final : public PodResourcesWatch {
  public:
    HelperWatch(const std::string& socket, std::chrono::milliseconds interval)
        : socket_(socket), interval_(interval), thread_([this] { run(); }) {}
    HelperWatch(const HelperWatch&) = delete;
    HelperWatch& operator=(const HelperWatch&) = delete;
    ~HelperWatch() override {
        {
            // Set under the lock, so that the thread cannot test stop_, miss the wake and then
            // sleep a whole interval. The join still waits for an ask in progress.
            const std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    // The caller shares ownership, so the answer it holds stays valid when the thread puts another
    // in its place.
    std::shared_ptr<const PodResources> current() override {
        const std::lock_guard lock(mutex_);
        return current_;
    }

  private:
    void run() {
        // Local to the thread's function, so the helper process is ended before the destructor's
        // join returns.
        Helper helper(socket_);
        PodResourcesHold hold;
        std::shared_ptr<const PodResources> published; // a copy of hold's current
        const LogField fields[] = {{"socket", socket_}};
        std::unique_lock lock(mutex_);
        while (!stop_) {
            // Released for the whole exchange, which can take seconds; held, it would block
            // current() and with it the poll.
            lock.unlock();
            std::string error;
            std::optional<PodResources> answer = helper.ask(error);
            const Clock::time_point now = Clock::now();
            const PodResourcesHold::Change change =
                answer ? hold.answered(now, std::move(*answer)) : hold.failed(now);
            // Asked after answered or failed, so that it reflects this round. A new answer is
            // copied once; after a failure the earlier copy stays published for as long as hold
            // still has one, and is dropped when it has none.
            const PodResources* kept = hold.current(now);
            if (kept == nullptr) {
                published.reset();
            } else if (answer) {
                published = std::make_shared<const PodResources>(*kept);
            }
            if (change == PodResourcesHold::Change::Lost) {
                logMessage(LogLevel::Warn,
                           "the kubelet's pod-resources API does not answer: " + error +
                               (kept != nullptr ? "; its last answer is kept for a minute" : ""),
                           fields);
            } else if (change == PodResourcesHold::Change::Back) {
                logMessage(LogLevel::Info, "the kubelet's pod-resources API answers again", fields);
            }
            lock.lock();
            current_ = published;
            // Counted from the end of the exchange: with a 10 s interval and a 3 s timeout, the
            // asks start 13 s apart. The predicate ends the wait early on a stop and ignores
            // spurious wakes.
            wake_.wait_for(lock, interval_, [this] { return stop_; });
        }
    }

    std::string socket_;
    std::chrono::milliseconds interval_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::shared_ptr<const PodResources> current_;
    std::thread thread_; // last: started once the rest is ready
};

} // namespace

std::unique_ptr<PodResourcesWatch> watchPodResources(const std::string& socket,
                                                     std::chrono::milliseconds interval) {
    // Asked at most about once a second: an interval of 200 ms becomes 1000 ms.
    return std::make_unique<HelperWatch>(socket,
                                         std::max(interval, std::chrono::milliseconds{1000}));
}
