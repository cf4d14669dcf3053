// Windows: a process handle per watched process. A handle refers to one
// process, not to its number: it is signalled once that process has ended,
// even when its pid already belongs to another. One wait with no timeout is
// the whole check, handle by handle (a wait on many at once tells only the
// first signalled of each 64).
//
// Where the process cannot be opened with SYNCHRONIZE (protected processes,
// access denied), the check opens it afresh for PROCESS_QUERY_LIMITED_INFORMATION
// and compares its creation time. Where that is refused as well, the pid
// counts as the same process while it is watched: the caller still finding
// the pid in NVML's list is the best evidence left.
#include "process_watch.h"

#include <windows.h>

#include <unordered_map>

namespace {

struct Watched {
    HANDLE process = nullptr; // nullptr when the creation time is compared instead
    std::uint64_t startTime = 0;
    bool reused = false; // the pid was another process's already when added
};

// The creation time of process as a FILETIME in 64 bits, 0 when not to be had.
std::uint64_t creationTime(HANDLE process) {
    FILETIME created;
    FILETIME exited;
    FILETIME kernel;
    FILETIME user;
    if (GetProcessTimes(process, &created, &exited, &kernel, &user) == 0) {
        return 0;
    }
    return std::uint64_t{created.dwHighDateTime} << 32 | created.dwLowDateTime;
}

// The creation time of pid from a fresh handle: 0 when it cannot be opened
// at all, kGone when no process has that pid.
constexpr std::uint64_t kGone = ~std::uint64_t{0};

std::uint64_t creationTimeOf(std::uint32_t pid) {
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) {
        return GetLastError() == ERROR_INVALID_PARAMETER ? kGone : 0;
    }
    const std::uint64_t time = creationTime(process);
    CloseHandle(process);
    return time;
}

} // namespace

struct ProcessWatch::State {
    std::unordered_map<std::uint32_t, Watched> watched;
};

ProcessWatch::ProcessWatch() : state_(std::make_unique<State>()) {}

ProcessWatch::~ProcessWatch() {
    for (const auto& [pid, w] : state_->watched) {
        if (w.process != nullptr) {
            CloseHandle(w.process);
        }
    }
}

void ProcessWatch::add(std::uint32_t pid, std::uint64_t startTime) {
    remove(pid);
    Watched w;
    w.startTime = startTime;
    w.process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (w.process != nullptr) {
        // Opened after the facts were read: the process may have ended and its
        // pid been taken in between. Only the handle's own creation time
        // proves it is of the process whose facts we hold.
        // A start time of 0 (unknown) leaves the handle to be trusted.
        w.reused = startTime != 0 && creationTime(w.process) != startTime;
        if (w.reused) {
            CloseHandle(w.process);
            w.process = nullptr;
        }
    } else {
        const std::uint64_t now = creationTimeOf(pid);
        w.reused = now == kGone || (now != 0 && startTime != 0 && now != startTime);
    }
    state_->watched[pid] = w;
}

void ProcessWatch::remove(std::uint32_t pid) {
    const auto found = state_->watched.find(pid);
    if (found == state_->watched.end()) {
        return;
    }
    if (found->second.process != nullptr) {
        CloseHandle(found->second.process);
    }
    state_->watched.erase(found);
}

bool ProcessWatch::same(std::uint32_t pid) {
    const auto found = state_->watched.find(pid);
    if (found == state_->watched.end()) {
        return false;
    }
    const Watched& w = found->second;
    if (w.reused) {
        return false;
    }
    if (w.process != nullptr) {
        return WaitForSingleObject(w.process, 0) != WAIT_OBJECT_0; // signalled once ended
    }
    const std::uint64_t now = creationTimeOf(pid);
    if (now == kGone) {
        return false;
    }
    // 0: not even the creation time can be read; NVML listing the pid is
    // all that is left to go on.
    return now == 0 || w.startTime == 0 || now == w.startTime;
}

void ProcessWatch::limitHeld(std::size_t /*most*/) {
    // A process handle per watched process, always: handles are bounded by
    // memory, not by a small per-process limit.
}

std::vector<bool> ProcessWatch::same(std::span<const std::uint32_t> pids) {
    std::vector<bool> answers(pids.size(), false);
    for (std::size_t i = 0; i < pids.size(); ++i) {
        answers[i] = same(pids[i]);
    }
    return answers;
}
