// Windows: Ctrl-C, Ctrl-Break, the console's close, logoff and shutdown end
// the run. The console's handler runs on a thread of its own, so it can set
// an event that the waiting loop waits on with its deadline.
//
// After the handler returns from the close, logoff or shutdown event, Windows
// ends the process: that handler waits (at most kStopGrace, within the five
// seconds Windows grants) until the run says it has finished its cleanup.
//
// Logoff is signalled to the processes of session 0 (services, tasks that run
// whether or not anyone is signed in) at the logoff of any user: there it is
// ignored, since the user leaving is not the one the run belongs to.
#include "stop.h"

#include <windows.h>

#include <algorithm>
#include <atomic>

namespace {

std::atomic<bool> stopping{false};

// Manual-reset events, made at first use (thread-safe), so that a stop
// requested before the handlers are installed is not lost.
HANDLE wakeEvent() {
    static const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

HANDLE finishedEvent() {
    static const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

bool inSessionZero() {
    DWORD session = 0;
    return ProcessIdToSessionId(GetCurrentProcessId(), &session) != 0 && session == 0;
}

BOOL WINAPI onConsoleEvent(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        requestStop();
        return TRUE;
    case CTRL_LOGOFF_EVENT:
        if (inSessionZero()) {
            return TRUE; // handled: someone else's logoff
        }
        [[fallthrough]];
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        requestStop();
        if (const HANDLE finished = finishedEvent()) {
            (void)WaitForSingleObject(finished, static_cast<DWORD>(kStopGrace.count()));
        }
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

void installStopHandlers() {
    (void)wakeEvent();
    (void)finishedEvent();
    (void)SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void requestStop() {
    stopping.store(true);
    if (const HANDLE wake = wakeEvent()) {
        (void)SetEvent(wake);
    }
}

bool stopRequested() {
    return stopping.load();
}

bool takeReloadRequest() {
    return false;
}

bool waitForStopUntil(std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    const HANDLE wake = wakeEvent();
    while (!stopping.load()) {
        const auto now = steady_clock::now();
        if (now >= deadline) {
            return false;
        }
        // Rounded up: a wait of less than a millisecond must still sleep,
        // or a short poll interval would spin.
        const auto wait = static_cast<DWORD>(
            std::min<long long>(ceil<milliseconds>(deadline - now).count(), 60'000));
        if (wake != nullptr) {
            (void)WaitForSingleObject(wake, wait);
        } else {
            Sleep(std::min<DWORD>(wait, 100));
        }
    }
    return true;
}

void stopFinished() {
    if (const HANDLE finished = finishedEvent()) {
        (void)SetEvent(finished);
    }
}
