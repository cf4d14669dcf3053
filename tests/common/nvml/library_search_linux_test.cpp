// Where Korvane and korvane-metrics take libnvidia-ml.so.1 from on Linux. The
// release programs open it by that bare name: from the system's library paths
// and LD_LIBRARY_PATH, never from their own folder or the current directory;
// without it, or without a function they call, they say "Library Not Found".
// Their test twins take only the stand-in from its build path, whatever
// LD_LIBRARY_PATH holds.
//
// Every case puts the planted stand-in, which announces each load, beside
// the program and in its current directory, and a folder of the case's own
// on LD_LIBRARY_PATH. The release program reaches the system's library paths
// only in the case with nothing on LD_LIBRARY_PATH, which is skipped where
// the system has a libnvidia-ml.so.1.
#include "child_process.h"
#include "planted_posix.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

// What the folder on LD_LIBRARY_PATH holds, as libnvidia-ml.so.1.
enum class OnPath { Nothing, StandIn, Lacking, Planted };

struct Case {
    const char* name;
    bool twin; // the test twin, else the release program
    OnPath onPath;
    bool found;     // the stand-in answers; else "Library Not Found"
    bool announced; // the planted copy was loaded
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<Case> kCases = {
    {"ReleaseWithoutLibrary", false, OnPath::Nothing, false, false},
    {"ReleaseWithLibraryLackingACall", false, OnPath::Lacking, false, false},
    {"ReleaseTakesLdLibraryPath", false, OnPath::StandIn, true, false},
    // The planted build does announce itself when it is loaded: what the
    // other cases rely on to tell that it was not.
    {"PlantedBuildAnnouncesWhereLoaded", false, OnPath::Planted, true, true},
    {"TwinIgnoresLdLibraryPath", true, OnPath::Planted, true, false},
    {"TwinIgnoresLackingLibrary", true, OnPath::Lacking, true, false},
};

const std::string kNotFound = "Failed During Library Initialize : Library Not Found\n";

const std::string kScenario = "device 0 name 0 \"search stand-in\"\n"
                              "device 0 pci 0 \"0000:01:00.0\"\n"
                              "device 0 memory 0 1048576 0 1048576\n"
                              "device 0 sizing 0 0\n";
const std::string kReport = "...Fetching Device Details...\n\nDevice ID : 0\n"
                            "Device Name : search stand-in\nPCI Bus ID : [0000:01:00.0]\n\n"
                            "Device Total Memory\t: 1 MiB\nDevice Free Memory\t: 0 MiB\n"
                            "Device Used Memory\t: 1 MiB\n\n0 1\nThe Process Details: \n"
                            "End of Device Index: 0\n\n";

// The system library folders glibc searches on its own (`ld.so --help`
// names them), and its cache.
bool systemHasNvml() {
    for (const char* folder : {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib",
                               "/usr/lib", "/lib64", "/usr/lib64"}) {
        if (fs::exists(fs::path(folder) / "libnvidia-ml.so.1")) {
            return true;
        }
    }
    for (const char* ldconfig : {"/sbin/ldconfig", "/usr/sbin/ldconfig"}) {
        if (fs::exists(ldconfig)) {
            const ChildResult cache = runChild(ldconfig, {"-p"});
            return cache.out.find("libnvidia-ml.so.1 ") != std::string::npos;
        }
    }
    return false;
}

const char* libraryFor(OnPath onPath) {
    switch (onPath) {
    case OnPath::StandIn:
        return KORVANE_STANDIN_LIBRARY;
    case OnPath::Lacking:
        return KORVANE_LACKING_LIBRARY;
    case OnPath::Planted:
        return KORVANE_PLANTED_LIBRARY;
    case OnPath::Nothing:
        break;
    }
    return nullptr;
}

bool has(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

class LibrarySearch : public testing::Test {
  protected:
    void SetUp() override {
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "." + info->name();
        for (char& c : name) {
            c = c == '/' ? '-' : c;
        }
        work_ = fs::path(KORVANE_SEARCH_WORK_DIR) / name;
        fs::remove_all(work_);
        fs::create_directories(work_);
        std::ofstream(work_ / "scenario", std::ios::binary) << kScenario;
    }

    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(work_, ignored);
    }

    // Runs program, copied into a folder of its own with the planted
    // stand-in beside it, from a current directory that holds the planted
    // stand-in too, with onPath's library on LD_LIBRARY_PATH. Each run has
    // fresh folders.
    ChildResult run(const char* program, OnPath onPath, const std::vector<std::string>& args = {}) {
        const fs::path folders = work_ / std::to_string(runs_++);
        for (const char* folder : {"program", "current", "on-path"}) {
            fs::create_directories(folders / folder);
        }
        const fs::path copy = folders / "program" / fs::path(program).filename();
        fs::copy_file(program, copy);
        for (const char* folder : {"program", "current"}) {
            fs::copy_file(KORVANE_PLANTED_LIBRARY, folders / folder / "libnvidia-ml.so.1");
        }
        if (const char* library = libraryFor(onPath)) {
            fs::copy_file(library, folders / "on-path" / "libnvidia-ml.so.1");
        }
        const fs::path previous = fs::current_path();
        fs::current_path(folders / "current");
        ChildResult result = runChild(copy.string(), args,
                                      {{"NVML_STANDIN_SCENARIO", (work_ / "scenario").string()},
                                       libraryPathEntry((folders / "on-path").string())});
        fs::current_path(previous);
        return result;
    }

    fs::path work_;
    int runs_ = 0;
};

class LibrarySearchCases : public LibrarySearch, public testing::WithParamInterface<Case> {
  protected:
    void SetUp() override {
        if (!GetParam().twin && GetParam().onPath == OnPath::Nothing && systemHasNvml()) {
            GTEST_SKIP() << "this system has a libnvidia-ml.so.1 in its library paths or "
                            "ld.so.cache: the release program would load the real driver's";
        }
        LibrarySearch::SetUp();
    }

    ChildResult runCase(const char* release, const char* twin) {
        return run(GetParam().twin ? twin : release, GetParam().onPath);
    }
};

TEST_P(LibrarySearchCases, Korvane) {
    const Case& c = GetParam();
    const ChildResult result = runCase(KORVANE_RELEASE_PROGRAM, KORVANE_TWIN_PROGRAM);
    EXPECT_EQ(result.out,
              (c.announced ? kPlantedAnnouncement : "") + (c.found ? kReport : kNotFound));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitCode, c.found ? 0 : 1) << result.ending;
}

// korvane-metrics reports a missing library in its exposition.
TEST_P(LibrarySearchCases, KorvaneMetrics) {
    const Case& c = GetParam();
    const ChildResult result =
        runCase(KORVANE_METRICS_RELEASE_PROGRAM, KORVANE_METRICS_TWIN_PROGRAM);
    if (c.found) {
        EXPECT_TRUE(has(result.out, "\nkorvane_up 1\n")) << result.out;
        EXPECT_TRUE(has(result.out, "name=\"search stand-in\"")) << result.out;
    } else {
        EXPECT_TRUE(has(result.out, "\nkorvane_up 0\n")) << result.out;
        EXPECT_TRUE(has(result.out, "\nkorvane_error_info{call=\"nvmlInit_v2\",error=\"Library Not "
                                    "Found\",gpu=\"\"} 1\n"))
            << result.out;
        EXPECT_FALSE(has(result.out, "korvane_gpu_info{")) << result.out;
    }
    EXPECT_EQ(result.out.starts_with(kPlantedAnnouncement), c.announced) << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitCode, c.found ? 0 : 1) << result.ending;
}

INSTANTIATE_TEST_SUITE_P(Cases, LibrarySearchCases, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// --help, --version and a usage error (-h is none of its options) never load
// NVML: the planted copy on LD_LIBRARY_PATH, which the release program would
// take, stays silent.
TEST_F(LibrarySearch, MetricsAnswersHelpVersionAndUsageErrorsWithoutNvml) {
    struct Answer {
        const char* argument;
        int exitCode;
        bool toStandardOutput; // else the usage text goes to standard error
    };
    for (const Answer& a : {Answer{"--help", 0, true}, Answer{"-h", 0, true},
                            Answer{"--version", 0, true}, Answer{"--bogus", 2, false}}) {
        const ChildResult result =
            run(KORVANE_METRICS_RELEASE_PROGRAM, OnPath::Planted, {a.argument});
        const std::string& text = a.toStandardOutput ? result.out : result.err;
        EXPECT_TRUE(has(text, "korvane-metrics")) << a.argument << ": " << text;
        EXPECT_EQ((a.toStandardOutput ? result.err : result.out), "") << a.argument;
        EXPECT_FALSE(has(result.out, kPlantedAnnouncement)) << a.argument << ": " << result.out;
        EXPECT_EQ(result.exitCode, a.exitCode) << a.argument << ": " << result.ending;
    }
}

} // namespace
