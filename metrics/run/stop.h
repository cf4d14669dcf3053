// Stop requests for a long-running korvane-metrics: SIGTERM and SIGINT on
// POSIX; Ctrl-C, Ctrl-Break, the console's close, logoff and shutdown, and
// the service manager's stop on Windows. The run loop waits on them instead
// of sleeping, so a stop ends it at once. The platform parts are in
// stop_posix.cpp and stop_windows.cpp.
#pragma once

#include <chrono>
#include <functional>

// Installs the handlers; call once, before the first wait.
void installStopHandlers();

// Requests the stop, as a signal does (the Windows service's stop control
// calls it). Safe from a signal handler and from any thread.
void requestStop();

bool stopRequested();

// SIGHUP on POSIX: the web configuration to be read again, never a stop
// (systemd's ExecReload, a config manager's nudge). True once per request;
// waitForStopUntil returns early for one. Never on Windows.
bool takeReloadRequest();

// Waits until deadline, a stop request or a reload request, whichever comes
// first; true when a stop was requested.
bool waitForStopUntil(std::chrono::steady_clock::time_point deadline);

// Ends the waitForStopUntil in progress, or else the next one, early and
// without a stop: another thread (the poller's, after a poll) has news for
// the waiting loop. Safe from any thread.
void wakeWait();

// Keeps SIGTERM, SIGINT and SIGHUP off the calling thread (POSIX), so that
// they reach the waiting thread and never interrupt a driver's call on this
// one. A no-op on Windows.
void shieldFromStopSignals();

// Ends the process at once with status: standard error flushed, what
// atProcessEnd registered done, and none of exit's handlers run (the NVML
// library's among them, which could wait for the thread left in its call).
// For a run whose poll thread is stuck in NVML at the stop, after its
// cleanup.
[[noreturn]] void endProcess(int status);

// What endProcess does before the end: the Windows service reports its last
// state to the manager and forwards its last log lines. At most one.
void atProcessEnd(std::function<void(int status)> last);

// Says that the run has finished its cleanup (the textfile removed, the
// listener closed): call once, at the very end of a run that installed the
// handlers. Windows ends the process as soon as the handler of the console's
// close, logoff or shutdown returns, so that handler waits for this (at most
// kStopGrace). A no-op on POSIX, where a signal handler only requests.
void stopFinished();

inline constexpr std::chrono::milliseconds kStopGrace{4000};
