// The Windows side of the child-process helper: CreateProcessW with the
// standard streams on pipes, one thread draining each pipe so that a child
// filling one while the other is not read cannot stall.
#include "child_process.h"

#include "background_child.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

namespace {

std::wstring widen(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
    return wide;
}

std::string narrow(const std::wstring& wide) {
    if (wide.empty()) {
        return {};
    }
    const int size = static_cast<int>(wide.size());
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), length, nullptr, nullptr);
    return text;
}

std::wstring environmentValue(const wchar_t* name) {
    const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) {
        return {};
    }
    std::wstring value(size, L'\0');
    value.resize(GetEnvironmentVariableW(name, value.data(), size));
    return value;
}

// Appends arg to a command line so that the C runtime's parser gives it back
// unchanged: in quotes when it is empty or holds a blank or a quote, with the
// backslashes before a quote (its own or the closing one) doubled.
void appendArgument(std::wstring& line, const std::wstring& arg) {
    line += L' ';
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        line += c;
        backslashes = 0;
    }
    line.append(2 * backslashes, L'\\');
    line += L'"';
}

// The name of a "NAME=value" entry; entries such as "=C:=C:\dir" have a name
// that starts with '='.
std::wstring_view entryName(std::wstring_view entry) {
    return entry.substr(0, entry.find(L'=', 1));
}

bool sameName(std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// This process's environment with extra added or, by case-insensitive name,
// replacing entries; sorted by name as Windows keeps it.
std::wstring environmentBlock(const Environment& extra) {
    std::vector<std::wstring> entries;
    wchar_t* inherited = GetEnvironmentStringsW();
    for (const wchar_t* e = inherited; *e != L'\0'; e += entries.back().size() + 1) {
        entries.emplace_back(e);
    }
    FreeEnvironmentStringsW(inherited);
    for (const auto& [name, value] : extra) {
        const std::wstring wideName = widen(name);
        std::erase_if(entries,
                      [&](const std::wstring& e) { return sameName(entryName(e), wideName); });
        entries.push_back(wideName + L"=" + widen(value));
    }
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const std::wstring_view x = entryName(a);
        const std::wstring_view y = entryName(b);
        return CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(),
                                    static_cast<int>(y.size()), TRUE) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const auto& e : entries) {
        block += e;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

void closeHandle(HANDLE& handle) {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
    }
    handle = nullptr;
}

// Reads a pipe until every writer has closed it. A zero-byte read is a
// zero-byte write, not the end.
void drain(HANDLE pipe, std::string& sink) {
    char chunk[65536];
    DWORD got = 0;
    while (ReadFile(pipe, chunk, sizeof chunk, &got, nullptr) != 0) {
        sink.append(chunk, got);
    }
}

} // namespace

ChildResult runChild(const std::string& program, const std::vector<std::string>& args,
                     const Environment& extra) {
    ChildResult result;
    const std::wstring application = widen(program);
    std::wstring commandLine = L"\"" + application + L"\""; // argv[0] takes no escapes
    for (const auto& arg : args) {
        appendArgument(commandLine, widen(arg));
    }
    std::wstring environment = environmentBlock(extra);

    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE outRead = nullptr;
    HANDLE outWrite = nullptr;
    HANDLE errRead = nullptr;
    HANDLE errWrite = nullptr;
    HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               &inheritable, OPEN_EXISTING, 0, nullptr);
    const bool piped = CreatePipe(&outRead, &outWrite, &inheritable, 0) != 0 &&
                       CreatePipe(&errRead, &errWrite, &inheritable, 0) != 0 &&
                       SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0) != 0 &&
                       SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0) != 0;

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    PROCESS_INFORMATION child{};

    // No console for the child: its streams are the pipes, and a console
    // would cost a console host process per child (under Wine, a third of a
    // second each).
    const auto start = std::chrono::steady_clock::now();
    const bool started = piped && input != INVALID_HANDLE_VALUE &&
                         CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr,
                                        TRUE, CREATE_UNICODE_ENVIRONMENT | DETACHED_PROCESS,
                                        environment.data(), nullptr, &startup, &child) != 0;
    const DWORD refusal = started ? 0 : GetLastError();
    // Only the child holds the write ends now: the pipes end when it does.
    closeHandle(outWrite);
    closeHandle(errWrite);
    closeHandle(input);
    if (started) {
        result.pid = static_cast<long>(child.dwProcessId);
        std::thread errReader(drain, errRead, std::ref(result.err));
        drain(outRead, result.out);
        errReader.join();
        WaitForSingleObject(child.hProcess, INFINITE);
        result.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        DWORD status = 0;
        // An exit status with the error severity of an NTSTATUS is the code of
        // the exception that ended the process.
        if (GetExitCodeProcess(child.hProcess, &status) == 0) {
            result.ending = "exit status unknown: error " + std::to_string(GetLastError());
        } else if (status < 0xC0000000) {
            result.exitCode = static_cast<int>(status);
            result.ending = "exit " + std::to_string(status);
        } else {
            char code[16];
            (void)std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
            result.ending = std::string("exception ") + code;
        }
        closeHandle(child.hProcess);
        closeHandle(child.hThread);
    } else {
        result.ending = "not started: error " + std::to_string(refusal);
    }
    closeHandle(outRead);
    closeHandle(errRead);
    return result;
}

std::pair<std::string, std::string> libraryPathEntry(const std::string& dir) {
    // A full Windows path; under Wine a Unix path /a/b becomes Z:\a\b.
    const std::wstring given = widen(dir);
    std::wstring full(GetFullPathNameW(given.c_str(), 0, nullptr, nullptr), L'\0');
    full.resize(
        GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr));
    return {"PATH", narrow(full) + ";" + narrow(environmentValue(L"PATH"))};
}

const char* platformLineEnd() {
    return "\r\n";
}

std::string withPlatformLineEnds(const std::string& text) {
    std::string converted;
    converted.reserve(text.size() + text.size() / 16);
    for (const char c : text) {
        if (c == '\n') {
            converted += '\r';
        }
        converted += c;
    }
    return converted;
}

long currentSessionId() {
    DWORD session = 0;
    if (ProcessIdToSessionId(GetCurrentProcessId(), &session) == 0) {
        return -1;
    }
    return static_cast<long>(session);
}

unsigned int ansiCodePage() {
    return GetACP();
}

// --- BackgroundChild ---

struct BackgroundChild::State {
    PROCESS_INFORMATION child{};
    bool started = false;
    bool ended = false;
    std::chrono::steady_clock::time_point stopAsked{};
    double stopSeconds = -1;
};

BackgroundChild::BackgroundChild(const std::string& program, const std::vector<std::string>& args,
                                 const Environment& extra, const std::string& outPath,
                                 const std::string& errPath)
    : state_(std::make_unique<State>()) {
    std::wstring environment = environmentBlock(extra);
    const std::wstring application = widen(program);
    std::wstring commandLine = L"\"" + application + L"\"";
    for (const auto& arg : args) {
        appendArgument(commandLine, widen(arg));
    }
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE out = CreateFileW(widen(outPath).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable,
                             CREATE_ALWAYS, 0, nullptr);
    HANDLE err = CreateFileW(widen(errPath).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable,
                             CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out;
    startup.hStdError = err;
    state_->started = out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
                      CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr,
                                     TRUE, CREATE_UNICODE_ENVIRONMENT | DETACHED_PROCESS,
                                     environment.data(), nullptr, &startup, &state_->child) != 0;
    if (out != INVALID_HANDLE_VALUE) {
        CloseHandle(out);
    }
    if (err != INVALID_HANDLE_VALUE) {
        CloseHandle(err);
    }
}

BackgroundChild::~BackgroundChild() {
    if (state_->started) {
        if (!state_->ended) {
            TerminateProcess(state_->child.hProcess, 1);
            WaitForSingleObject(state_->child.hProcess, 5000);
        }
        CloseHandle(state_->child.hProcess);
        CloseHandle(state_->child.hThread);
    }
}

bool BackgroundChild::started() const {
    return state_->started;
}

long BackgroundChild::pid() const {
    return state_->started ? static_cast<long>(state_->child.dwProcessId) : 0;
}

void BackgroundChild::requestStop() {
    state_->stopAsked = std::chrono::steady_clock::now();
    if (state_->started && !state_->ended) {
        // An exit code no run of the program gives, so that a wait never
        // takes this end for a clean stop.
        TerminateProcess(state_->child.hProcess, 0xDEAD);
    }
}

int BackgroundChild::wait(std::chrono::milliseconds limit) {
    if (!state_->started || state_->ended) {
        return -1;
    }
    if (WaitForSingleObject(state_->child.hProcess, static_cast<DWORD>(limit.count())) !=
        WAIT_OBJECT_0) {
        TerminateProcess(state_->child.hProcess, 1);
        WaitForSingleObject(state_->child.hProcess, 5000);
        state_->ended = true;
        return -1;
    }
    state_->ended = true;
    state_->stopSeconds =
        state_->stopAsked == std::chrono::steady_clock::time_point{}
            ? -1
            : std::chrono::duration<double>(std::chrono::steady_clock::now() - state_->stopAsked)
                  .count();
    DWORD code = 0;
    return GetExitCodeProcess(state_->child.hProcess, &code) != 0 ? static_cast<int>(code) : -1;
}

double BackgroundChild::stopSeconds() const {
    return state_->stopSeconds;
}
