// The service side of korvane-metrics. StartServiceCtrlDispatcherW connects
// to the service manager and runs serviceMain on a thread of its own; it
// fails at once with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT in a console
// run on Windows, which then runs as it would without any of this. Wine's
// dispatcher instead waits 10 s for a manager that never calls, so it is
// asked only when the process's parent is the service manager
// (services.exe), which starts every service process.
//
// A service has no console, and the manager drops what it writes to
// standard error: while it runs as a service, the program's standard error
// is a pipe whose lines go to the Application Event Log under the service's
// name, as windows_exporter's do with --log.file eventlog. The source is
// registered by Register-KorvaneMetrics.ps1 (with EventCreate.exe's
// messages, whose IDs 1 to 1000 show their text as it is); unregistered,
// Event Viewer still shows the text, under a note that the description is
// missing.
//
// The states reported: START_PENDING when started, RUNNING while the run
// runs, STOP_PENDING from a stop control until the run has ended, STOPPED
// with its exit status (0 as NO_ERROR, any other as a service-specific error
// carrying the status).
#include "service_windows.h"

#include "log.h"

#include "program.h"
#include "stop.h"
#include "text.h"

#include <windows.h>

#include <tlhelp32.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <mutex>
#include <thread>

namespace {

// How long the manager is told to allow a stop: the run ends its wait at
// once and needs its cleanup only (a poll stuck in NVML is not waited for
// past half a second).
constexpr DWORD kStopWaitHint = 10'000;

std::vector<std::string> commandLine; // the binary path's command line
int exitStatus = 0;

std::mutex statusLock;
SERVICE_STATUS_HANDLE statusHandle = nullptr;
SERVICE_STATUS status{};

// Reports state; after STOPPED nothing more.
void report(DWORD state, int exitCode = 0) {
    const std::lock_guard<std::mutex> hold(statusLock);
    if (statusHandle == nullptr || status.dwCurrentState == SERVICE_STOPPED) {
        return;
    }
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted =
        state == SERVICE_RUNNING
            ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN
            : 0;
    status.dwWin32ExitCode = exitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwServiceSpecificExitCode = static_cast<DWORD>(exitCode);
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    status.dwCheckPoint = pending ? status.dwCheckPoint + 1 : 0;
    status.dwWaitHint = pending ? kStopWaitHint : 0;
    (void)SetServiceStatus(statusHandle, &status);
}

DWORD WINAPI onControl(DWORD control, DWORD /*type*/, void* /*data*/, void* /*context*/) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN:
        report(SERVICE_STOP_PENDING);
        requestStop();
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

// Standard error into the Event Log, from start() to finish().
class EventLogForwarder {
  public:
    void start(const wchar_t* source) {
        HANDLE read = nullptr;
        HANDLE write = nullptr;
        source_ = RegisterEventSourceW(nullptr, source);
        if (source_ == nullptr || CreatePipe(&read, &write, nullptr, 0) == 0) {
            return;
        }
        const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(write), _O_WRONLY | _O_BINARY);
        if (fd < 0 || _dup2(fd, _fileno(stderr)) != 0) {
            CloseHandle(read);
            if (fd >= 0) {
                _close(fd);
            }
            return;
        }
        _close(fd);
        read_ = read;
        thread_ = std::thread([this] { forward(); });
    }

    // Closes standard error, so the last lines reach the log, and waits for
    // them.
    void finish() {
        if (thread_.joinable()) {
            (void)std::fflush(stderr);
            _close(_fileno(stderr));
            thread_.join();
            CloseHandle(read_);
        }
        if (source_ != nullptr) {
            DeregisterEventSource(source_);
            source_ = nullptr;
        }
    }

  private:
    void forward() {
        std::string pending;
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(read_, buffer, sizeof buffer, &got, nullptr) != 0 && got > 0) {
            pending.append(buffer, got);
            for (std::size_t end = pending.find('\n'); end != std::string::npos;
                 end = pending.find('\n')) {
                report(pending.substr(0, end));
                pending.erase(0, end + 1);
            }
        }
        if (!pending.empty()) {
            report(pending);
        }
    }

    // One line as one event, of the type its level names; a line without
    // one (a usage error, written before the options are known) is an
    // error.
    void report(const std::string& line) {
        const std::wstring text = decodeUtf8(line);
        const wchar_t* strings[] = {text.c_str()};
        WORD type = EVENTLOG_ERROR_TYPE;
        switch (levelOfLine(line).value_or(LogLevel::Error)) {
        case LogLevel::Debug:
        case LogLevel::Info:
            type = EVENTLOG_INFORMATION_TYPE;
            break;
        case LogLevel::Warn:
            type = EVENTLOG_WARNING_TYPE;
            break;
        case LogLevel::Error:
            break;
        }
        (void)ReportEventW(source_, type, 0, 1, nullptr, 1, 0, strings, nullptr);
    }

    HANDLE source_ = nullptr;
    HANDLE read_ = nullptr;
    std::thread thread_;
};

void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
    {
        const std::lock_guard<std::mutex> hold(statusLock);
        // The name is not checked for a service of its own process.
        statusHandle = RegisterServiceCtrlHandlerExW(argc > 0 ? argv[0] : L"", onControl, nullptr);
    }
    if (statusHandle == nullptr) {
        exitStatus = static_cast<int>(GetLastError());
        return;
    }
    report(SERVICE_START_PENDING);
    // argv[0] is the service's name; the start parameters follow.
    std::vector<std::string> args = commandLine;
    for (DWORD i = 1; i < argc; ++i) {
        args.emplace_back();
        appendUtf8(args.back(), argv[i]);
    }
    std::vector<char*> pointers;
    pointers.reserve(args.size() + 1);
    for (std::string& arg : args) {
        pointers.push_back(arg.data());
    }
    pointers.push_back(nullptr);
    EventLogForwarder log;
    log.start(argc > 0 && argv[0][0] != L'\0' ? argv[0] : L"KorvaneMetrics");
    report(SERVICE_RUNNING);
    // A run that leaves a poll stuck in NVML ends the process itself (see
    // endProcess), the manager told first.
    atProcessEnd([&log](int status) {
        log.finish();
        report(SERVICE_STOPPED, status);
    });
    exitStatus = runMetrics(static_cast<int>(args.size()), pointers.data());
    atProcessEnd(nullptr);
    log.finish();
    report(SERVICE_STOPPED, exitStatus);
}

} // namespace

namespace {

// Whether this process's parent is services.exe; true where that cannot be
// told, so that the dispatcher decides.
bool startedByServiceManager() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return true;
    }
    const DWORD self = GetCurrentProcessId();
    DWORD parent = 0;
    bool found = false;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more != 0 && !found;
         more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == self) {
            parent = entry.th32ParentProcessID;
            found = true;
        }
    }
    bool manager = !found;
    if (found) {
        entry.dwSize = sizeof entry;
        for (BOOL more = Process32FirstW(snapshot, &entry); more != 0;
             more = Process32NextW(snapshot, &entry)) {
            if (entry.th32ProcessID == parent) {
                manager = CompareStringOrdinal(entry.szExeFile, -1, L"services.exe", -1, TRUE) ==
                          CSTR_EQUAL;
                break;
            }
        }
    }
    CloseHandle(snapshot);
    return manager;
}

} // namespace

std::optional<int> runAsService(const std::vector<std::string>& args) {
    if (!startedByServiceManager()) {
        return std::nullopt;
    }
    commandLine = args;
    // A service of its own process: the name in the table is not looked at.
    wchar_t name[] = L"";
    const SERVICE_TABLE_ENTRYW table[] = {{name, serviceMain}, {nullptr, nullptr}};
    if (StartServiceCtrlDispatcherW(table) == 0) {
        // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT: not started by the manager.
        // Any other failure leaves nothing to run as a service either.
        return std::nullopt;
    }
    return exitStatus;
}
