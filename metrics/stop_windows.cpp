// Windows: Ctrl-C, Ctrl-Break, the console's close, logoff and shutdown end
// the run. The console's handler runs on a thread of its own, so it can set
// an event that the waiting loop waits on with its deadline.
#include "stop.h"

#include <windows.h>

#include <atomic>

namespace {

std::atomic<bool> stopping{false};
HANDLE wake = nullptr;

BOOL WINAPI onConsoleEvent(DWORD /*event*/) {
    requestStop();
    return TRUE;
}

} // namespace

void installStopHandlers() {
    if (wake == nullptr) {
        wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    (void)SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void requestStop() {
    stopping.store(true);
    if (wake != nullptr) {
        (void)SetEvent(wake);
    }
}

bool stopRequested() {
    return stopping.load();
}

bool waitForStopUntil(std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    while (!stopping.load()) {
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        const DWORD wait = static_cast<DWORD>(std::min<long long>(left.count() + 1, 60'000));
        if (wake != nullptr) {
            (void)WaitForSingleObject(wake, wait);
        } else {
            Sleep(std::min<DWORD>(wait, 100));
        }
    }
    return true;
}
