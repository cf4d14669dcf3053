#include "background_child.h"

#include <windows.h>

#include <string>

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

void appendQuoted(std::wstring& line, const std::wstring& arg) {
    line += L" \"";
    std::size_t backslashes = 0;
    for (const wchar_t ch : arg) {
        if (ch == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(ch == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += ch;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

} // namespace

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
    for (const auto& [name, value] : extra) {
        SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str());
    }
    const std::wstring application = widen(program);
    std::wstring commandLine = L"\"" + application + L"\"";
    for (const auto& arg : args) {
        appendQuoted(commandLine, widen(arg));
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
    state_->started =
        out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
        CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                       DETACHED_PROCESS, nullptr, nullptr, &startup, &state_->child);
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
        TerminateProcess(state_->child.hProcess, 0);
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
        std::chrono::duration<double>(std::chrono::steady_clock::now() - state_->stopAsked).count();
    DWORD code = 0;
    return GetExitCodeProcess(state_->child.hProcess, &code) ? static_cast<int>(code) : -1;
}

double BackgroundChild::stopSeconds() const {
    return state_->stopSeconds;
}
