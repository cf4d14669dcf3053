// Windows: Ctrl-C, Ctrl-Break, the console's close, logoff and shutdown end
// the run. The console's handler runs on a thread of its own, so it can set
// an event that the waiting loop waits on with its deadline; wakeWait sets
// the same event.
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
#include <cstdio>
#include <utility>

namespace {

std::atomic<bool> stopping{false};
std::atomic<bool> woken{false};
std::function<void(int)> lastWords; // endProcess's, before the end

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
        if (woken.exchange(false)) {
            return false;
        }
        const auto now = steady_clock::now();
        if (now >= deadline) {
            return false;
        }
        // Rounded up: a wait of less than a millisecond must still sleep,
        // or a short poll interval would spin.
        const auto wait = static_cast<DWORD>(
            std::min<long long>(ceil<milliseconds>(deadline - now).count(), 60'000));
        if (wake == nullptr) {
            Sleep(std::min<DWORD>(wait, 100));
        } else if (WaitForSingleObject(wake, wait) == WAIT_OBJECT_0 && !stopping.load()) {
            // A wakeWait: the event is reset for the next wait; its flag,
            // set before the event, is looked at before waiting again, and
            // a stop's flag, set before its event, is seen after the reset.
            (void)ResetEvent(wake);
        }
    }
    return true;
}

void wakeWait() {
    woken.store(true);
    if (const HANDLE wake = wakeEvent()) {
        (void)SetEvent(wake);
    }
}

void shieldFromStopSignals() {}

void atProcessEnd(std::function<void(int status)> last) {
    lastWords = std::move(last);
}

// TerminateProcess, not ExitProcess: no DLL is told of the end, so none
// waits for the thread left in NVML.
void endProcess(int status) {
    if (lastWords) {
        lastWords(status);
    }
    (void)std::fflush(stderr);
    (void)TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    for (;;) {
        Sleep(INFINITE); // TerminateProcess on itself does not return
    }
}

void stopFinished() {
    if (const HANDLE finished = finishedEvent()) {
        (void)SetEvent(finished);
    }
}
