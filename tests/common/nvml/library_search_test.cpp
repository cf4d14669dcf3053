// Where the release Korvane.exe and korvane-metrics.exe take nvml.dll from,
// under Wine: only from the driver's folders (System32, then NVIDIA
// Corporation\NVSMI under Program Files), never from their own folder, the
// current directory or PATH.
//
// These tests write into the Windows installation's Program Files folder, so
// they run only under Wine, whose prefix is made for the tests; on a real
// Windows machine they are skipped and touch nothing. Within one CTest run
// the tests that touch NVSMI share the resource lock "wine_nvsmi"; test
// programs of other runs in the same prefix are kept out by the named mutex
// kNvsmiMutex.
#include "child_process.h"
#include "planted.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr const wchar_t* kNvsmiMutex = L"Local\\korvane-wine-nvsmi";

bool underWine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A build-tree path as a full Windows path (under Wine /a/b is Z:\a\b on the
// drive the tests start on).
fs::path built(const char* path) {
    return fs::absolute(fs::path(path));
}

void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// What is in the NVSMI folder while a case runs.
enum class Nvsmi { Empty, StandIn, Planted };

struct Case {
    const char* name;
    Nvsmi nvsmi;
    bool plantedElsewhere; // the planted stand-in beside Korvane.exe, in its
                           // current directory and in a folder on its PATH
    std::string expected;  // Korvane's output as it reaches the pipe
    int exitCode;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

const std::string kNotFound = "Failed During Library Initialize : Library Not Found\r\n";

const std::string kScenario = "device 0 name 0 \"NVSMI stand-in\"\n"
                              "device 0 pci 0 \"0000:01:00.0\"\n"
                              "device 0 memory 0 1048576 0 1048576\n"
                              "device 0 sizing 0 0\n";
const std::string kReport = "...Fetching Device Details...\r\n\r\nDevice ID : 0\r\n"
                            "Device Name : NVSMI stand-in\r\nPCI Bus ID : [0000:01:00.0]\r\n\r\n"
                            "Device Total Memory\t: 1 MiB\r\nDevice Free Memory\t: 0 MiB\r\n"
                            "Device Used Memory\t: 1 MiB\r\n\r\n0 1\r\nThe Process Details: \r\n"
                            "End of Device Index: 0\r\n\r\n";

const std::vector<Case> kCases = {
    {"NoLibraryAnywhere", Nvsmi::Empty, false, kNotFound, 1},
    {"PlantedCopiesAreNeverLoaded", Nvsmi::Empty, true, kNotFound, 1},
    {"StandInInNvsmiIsLoaded", Nvsmi::StandIn, true, kReport, 0},
    // The planted build does announce itself when it is loaded: what the
    // cases above rely on to tell that it was not.
    {"PlantedBuildAnnouncesWhereLoaded", Nvsmi::Planted, false, kPlantedAnnouncement + kReport, 0},
};

class LibrarySearch : public testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        if (!underWine()) {
            GTEST_SKIP() << "writes into Program Files: runs only under Wine";
        }
        mutex_ = CreateMutexW(nullptr, FALSE, kNvsmiMutex);
        ASSERT_NE(mutex_, nullptr);
        const DWORD waited = WaitForSingleObject(mutex_, 300'000);
        ASSERT_TRUE(waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) << waited;
        owned_ = true;

        wchar_t system[MAX_PATH] = {};
        ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0U);
        ASSERT_FALSE(fs::exists(fs::path(system) / L"nvml.dll"))
            << "the Wine prefix's System32 holds an nvml.dll";

        nvsmi_ = fs::path(L"C:\\Program Files\\NVIDIA Corporation\\NVSMI");
        createdVendor_ = !fs::exists(nvsmi_.parent_path());
        createdNvsmi_ = !fs::exists(nvsmi_);
        fs::create_directories(nvsmi_);
        removeOurs(nvsmi_); // what an interrupted run may have left

        wchar_t temp[MAX_PATH] = {};
        ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0U);
        work_ =
            fs::path(temp) / ("korvane-library-search-" + std::to_string(GetCurrentProcessId()));
        fs::remove_all(work_);
        for (const char* folder : {"program", "current", "on-path"}) {
            fs::create_directories(work_ / folder);
        }
    }

    void TearDown() override {
        std::error_code ignored;
        if (!nvsmi_.empty()) {
            removeOurs(nvsmi_);
            if (createdNvsmi_) {
                fs::remove(nvsmi_, ignored);
            }
            if (createdVendor_) {
                fs::remove(nvsmi_.parent_path(), ignored);
            }
        }
        if (!work_.empty()) {
            fs::remove_all(work_, ignored);
        }
        if (owned_) {
            ReleaseMutex(mutex_);
        }
        if (mutex_ != nullptr) {
            CloseHandle(mutex_);
        }
    }

    static void removeOurs(const fs::path& folder) {
        std::error_code ignored;
        fs::remove(folder / L"nvml.dll", ignored);
        fs::remove(folder / kPlantedMarker, ignored);
    }

    HANDLE mutex_ = nullptr;
    bool owned_ = false;
    fs::path nvsmi_;
    bool createdVendor_ = false;
    bool createdNvsmi_ = false;
    fs::path work_;
};

// Lays out the case's DLLs, runs the release program copied into a folder of
// its own from a current directory of its own, and checks that no planted
// copy was loaded.
ChildResult runCase(const Case& c, const fs::path& work, const fs::path& nvsmi,
                    const char* releaseProgram) {
    const fs::path standIn = built(KORVANE_STANDIN_DLL);
    const fs::path planted = built(KORVANE_PLANTED_DLL);
    const fs::path program = work / "program" / fs::path(releaseProgram).filename();
    fs::copy_file(built(releaseProgram), program);
    if (c.nvsmi != Nvsmi::Empty) {
        fs::copy_file(c.nvsmi == Nvsmi::StandIn ? standIn : planted, nvsmi / L"nvml.dll");
    }
    std::vector<fs::path> plantedIn;
    if (c.plantedElsewhere) {
        plantedIn = {work / "program", work / "current", work / "on-path"};
        for (const fs::path& folder : plantedIn) {
            fs::copy_file(planted, folder / L"nvml.dll");
        }
    }
    const fs::path scenario = work / "scenario";
    writeFile(scenario, kScenario);

    const fs::path previous = fs::current_path();
    fs::current_path(work / "current");
    ChildResult result =
        runChild(program.string(), {},
                 {{"NVML_STANDIN_SCENARIO", scenario.string()},
                  {"PATH", (work / "on-path").string() + ";C:\\windows\\system32;C:\\windows"}});
    fs::current_path(previous);

    for (const fs::path& folder : plantedIn) {
        EXPECT_FALSE(fs::exists(folder / kPlantedMarker)) << "loaded from " << folder.string();
    }
    EXPECT_EQ(fs::exists(nvsmi / kPlantedMarker), c.nvsmi == Nvsmi::Planted);
    return result;
}

TEST_P(LibrarySearch, TakesNvmlOnlyFromTheDriversFolders) {
    const Case& c = GetParam();
    const ChildResult result = runCase(c, work_, nvsmi_, KORVANE_RELEASE_PROGRAM);
    EXPECT_EQ(result.out, c.expected);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitCode, c.exitCode) << result.ending;
}

// korvane-metrics takes nvml.dll from the same folders; without one it
// reports the failure in its exposition.
TEST_P(LibrarySearch, MetricsTakesNvmlOnlyFromTheDriversFolders) {
    const Case& c = GetParam();
    const ChildResult result = runCase(c, work_, nvsmi_, KORVANE_METRICS_RELEASE_PROGRAM);
    const auto has = [&result](const std::string& line) {
        return result.out.find(line) != std::string::npos;
    };
    if (c.nvsmi == Nvsmi::Empty) {
        EXPECT_TRUE(has("\nkorvane_up 0\n")) << result.out;
        EXPECT_TRUE(has("\nkorvane_error_info{call=\"nvmlInit_v2\",error=\"Library Not "
                        "Found\",gpu=\"\"} 1\n"))
            << result.out;
        EXPECT_FALSE(has("korvane_gpu_info")) << result.out;
    } else {
        EXPECT_TRUE(has("\nkorvane_up 1\n")) << result.out;
        EXPECT_TRUE(has("name=\"NVSMI stand-in\"")) << result.out;
    }
    EXPECT_EQ(has("planted nvml.dll loaded"), c.nvsmi == Nvsmi::Planted) << result.out;
    // "\n" line ends, binary mode (the planted DLL's own announcement aside).
    std::string exposition = result.out;
    if (const std::size_t at = exposition.find(kPlantedAnnouncement); at != std::string::npos) {
        exposition.erase(at, std::string_view(kPlantedAnnouncement).size());
    }
    EXPECT_EQ(exposition.find('\r'), std::string::npos);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitCode, c.exitCode) << result.ending;
}

INSTANTIATE_TEST_SUITE_P(Cases, LibrarySearch, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

} // namespace
