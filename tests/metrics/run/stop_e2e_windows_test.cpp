// Windows: Ctrl-C on the console the program shares with this test, while
// an NVML call (the stand-in's hang) does not return: the program still
// exits 0 within about 2 s, its textfile and lock removed. The test gives
// itself a console of its own, handles the event itself, and starts the
// program on that console (the shared helper starts children detached).
#include "metrics_run.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <thread>

namespace {

using namespace std::chrono_literals;

BOOL WINAPI handledHere(DWORD event) {
    return event == CTRL_C_EVENT ? TRUE : FALSE;
}

TEST(StopWindows, CtrlCDuringAHangExitsSoonWithNothingLeft) {
    const fs::path folder = freshFolder("stop-hang-console");
    const fs::path output = folder / "out";
    fs::create_directories(output);
    const fs::path file = output / "korvane.prom";
    std::ofstream(folder / "scenario", std::ios::binary)
        << "count 0 1\ndevice 0 name 0 \"T4\"\nhang 700 end\n";

    (void)FreeConsole();
    ASSERT_TRUE(AllocConsole()) << GetLastError();
    ASSERT_TRUE(SetConsoleCtrlHandler(handledHere, TRUE)) << GetLastError();
    ASSERT_TRUE(
        SetEnvironmentVariableW(L"NVML_STANDIN_SCENARIO", (folder / "scenario").wstring().c_str()));
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE err = CreateFileW((folder / "err").wstring().c_str(), GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(err, INVALID_HANDLE_VALUE) << GetLastError();
    STARTUPINFOW start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    start.hStdOutput = err;
    start.hStdError = err;
    std::wstring command = L"\"" + fs::path(METRICS_PROGRAM).wstring() + L"\" --textfile \"" +
                           file.wstring() + L"\" --textfile.interval 100ms --poll-interval 100ms";
    PROCESS_INFORMATION child{};
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                               &start, &child))
        << GetLastError();
    CloseHandle(err);

    // Written by the polls before the hang, then well into it.
    const auto started = std::chrono::steady_clock::now();
    while (!fs::exists(file) && std::chrono::steady_clock::now() < started + 10s) {
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(fs::exists(file)) << readFile(folder / "err");
    ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << GetLastError();
    const auto asked = std::chrono::steady_clock::now();
    const DWORD waited = WaitForSingleObject(child.hProcess, 10'000);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    DWORD code = 1;
    (void)GetExitCodeProcess(child.hProcess, &code);
    if (waited != WAIT_OBJECT_0) {
        (void)TerminateProcess(child.hProcess, 1);
        (void)WaitForSingleObject(child.hProcess, 10'000);
    }
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    (void)FreeConsole();
    ASSERT_EQ(waited, WAIT_OBJECT_0) << "still running 10 s after Ctrl-C";
    EXPECT_EQ(code, 0U) << readFile(folder / "err");
    EXPECT_LT(seconds, 2.0);
    std::cout << "stopped " << seconds << " s after Ctrl-C\n";
    EXPECT_EQ(namesIn(output), std::vector<std::string>{});
    EXPECT_NE(readFile(folder / "err").find("stopped while an NVML call had not returned"),
              std::string::npos)
        << readFile(folder / "err");
}

} // namespace
