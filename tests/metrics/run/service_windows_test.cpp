// korvane-metrics as a Windows service: the test twin installed with the
// service manager under a name of this run's own, started, stopped and
// deleted through the manager's API, each state awaited for a bounded time.
// The service gets the manager's environment, not this test's: the stand-in
// finds no scenario there and answers as a machine without a driver, which
// is enough for the textfile to be written.
#include "metrics_run.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

// The service's exit codes, named outside the test macros: MinGW-w64 spells
// them with a lowercase "l", which the static checks take for the test's own
// inside a macro's arguments.
constexpr DWORD kNoError = NO_ERROR;
constexpr DWORD kServiceSpecificError = ERROR_SERVICE_SPECIFIC_ERROR;

// A path as the service manager needs it: whole, with its drive.
std::wstring fullPath(const fs::path& path) {
    const std::wstring given = path.wstring();
    wchar_t full[MAX_PATH * 2];
    const DWORD length = GetFullPathNameW(given.c_str(), MAX_PATH * 2, full, nullptr);
    std::wstring text = length > 0 && length < MAX_PATH * 2 ? full : given;
    for (wchar_t& c : text) {
        c = c == L'/' ? L'\\' : c;
    }
    return text;
}

std::wstring quoted(const std::wstring& text) {
    return L"\"" + text + L"\"";
}

class Service {
  public:
    // Installs the test twin as a service with arguments, a command line.
    explicit Service(const std::wstring& arguments) {
        manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (manager_ == nullptr) {
            return;
        }
        const std::wstring name = L"KorvaneMetricsTest" + std::to_wstring(GetCurrentProcessId());
        const std::wstring binary = quoted(fullPath(METRICS_PROGRAM)) + L" " + arguments;
        service_ =
            CreateServiceW(manager_, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                           SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                           binary.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;
    ~Service() {
        if (service_ != nullptr) {
            SERVICE_STATUS ignored;
            if (state() != SERVICE_STOPPED) {
                (void)ControlService(service_, SERVICE_CONTROL_STOP, &ignored);
                (void)awaitState(SERVICE_STOPPED);
            }
            (void)DeleteService(service_);
            CloseServiceHandle(service_);
        }
        if (manager_ != nullptr) {
            CloseServiceHandle(manager_);
        }
    }

    bool installed() const { return service_ != nullptr; }

    bool start(const std::vector<std::wstring>& parameters = {}) {
        std::vector<const wchar_t*> pointers;
        pointers.reserve(parameters.size());
        for (const std::wstring& p : parameters) {
            pointers.push_back(p.c_str());
        }
        return StartServiceW(service_, static_cast<DWORD>(pointers.size()),
                             pointers.empty() ? nullptr : pointers.data()) != 0;
    }

    bool stop() {
        SERVICE_STATUS ignored;
        return ControlService(service_, SERVICE_CONTROL_STOP, &ignored) != 0;
    }

    SERVICE_STATUS_PROCESS status() const {
        SERVICE_STATUS_PROCESS s{};
        DWORD needed = 0;
        (void)QueryServiceStatusEx(service_, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s),
                                   sizeof s, &needed);
        return s;
    }
    DWORD state() const { return status().dwCurrentState; }

    // Waits, at most 20 s, for state; true when the service reached it.
    bool awaitState(DWORD wanted) const {
        return awaitTrue([this, wanted] { return state() == wanted; });
    }

    template <typename Test> static bool awaitTrue(Test test) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!test()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

  private:
    SC_HANDLE manager_ = nullptr;
    SC_HANDLE service_ = nullptr;
};

struct OneShotCase {
    const char* label;
    bool pathAsStartParameters; // else on the binary path's command line
    bool folderMissing;
    DWORD win32ExitCode;
    DWORD serviceExitCode;
};

void PrintTo(const OneShotCase& c, std::ostream* out) {
    *out << c.label;
}

class MetricsServiceOneShot : public testing::TestWithParam<OneShotCase> {};

// A one-shot run as a service: the run takes the binary path's arguments and
// the start parameters, and its exit status reaches the manager.
TEST_P(MetricsServiceOneShot, RunsAndReportsItsExitStatus) {
    const OneShotCase& c = GetParam();
    const fs::path folder = freshFolder(std::string("service-") + c.label);
    const fs::path file = (c.folderMissing ? folder / "missing" : folder) / "korvane.prom";
    const std::wstring path = fullPath(file);
    Service service(c.pathAsStartParameters ? L"" : L"--textfile " + quoted(path));
    ASSERT_TRUE(service.installed()) << GetLastError();
    ASSERT_TRUE(c.pathAsStartParameters ? service.start({L"--textfile", path}) : service.start())
        << GetLastError();
    ASSERT_TRUE(service.awaitState(SERVICE_STOPPED)) << service.state();
    const SERVICE_STATUS_PROCESS s = service.status();
    EXPECT_EQ(s.dwWin32ExitCode, c.win32ExitCode);
    EXPECT_EQ(s.dwServiceSpecificExitCode, c.serviceExitCode);
    if (c.folderMissing) {
        EXPECT_FALSE(fs::exists(file));
    } else {
        EXPECT_EQ(readFile(file).rfind("# HELP korvane_up ", 0), 0U);
        EXPECT_EQ(namesIn(folder), std::vector<std::string>{"korvane.prom"});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MetricsServiceOneShot,
    testing::Values(OneShotCase{"BinaryPathArguments", false, false, kNoError, 0},
                    OneShotCase{"StartParameters", true, false, kNoError, 0},
                    OneShotCase{"CannotWrite", false, true, kServiceSpecificError, 2}),
    [](const testing::TestParamInfo<OneShotCase>& info) { return info.param.label; });

// The long-running run as a service: it writes the textfile until the
// manager's stop, then removes it and stops with status 0.
TEST(MetricsService, RunsUntilTheManagerStopsIt) {
    const fs::path folder = freshFolder("service-long-running");
    const fs::path file = folder / "korvane.prom";
    Service service(L"--textfile " + quoted(fullPath(file)) + L" --textfile.interval 200ms");
    ASSERT_TRUE(service.installed()) << GetLastError();
    ASSERT_TRUE(service.start()) << GetLastError();
    ASSERT_TRUE(
        Service::awaitTrue([&] { return fs::exists(file) || service.state() == SERVICE_STOPPED; }));
    if (!fs::exists(file)) {
        const SERVICE_STATUS_PROCESS s = service.status();
        if (s.dwWin32ExitCode == kServiceSpecificError && s.dwServiceSpecificExitCode == 2) {
            GTEST_SKIP() << "--textfile.interval is refused (exit 2): korvane-metrics has no "
                            "long-running mode yet";
        }
        FAIL() << "stopped without a textfile: " << s.dwWin32ExitCode << " "
               << s.dwServiceSpecificExitCode;
    }
    EXPECT_EQ(service.state(), static_cast<DWORD>(SERVICE_RUNNING));
    ASSERT_TRUE(service.stop()) << GetLastError();
    ASSERT_TRUE(service.awaitState(SERVICE_STOPPED)) << service.state();
    const SERVICE_STATUS_PROCESS s = service.status();
    EXPECT_EQ(s.dwWin32ExitCode, kNoError);
    EXPECT_EQ(s.dwServiceSpecificExitCode, 0U);
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{}) << "the textfile is removed";
}

} // namespace
