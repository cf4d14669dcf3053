// The textfile writer's temporary names, its sweep of stale temporary files
// across opens, and removeTextfile, in the test's own process.
#include "standin_run.h"
#include "textfile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

TEST(TextfileNames, AreTheFinalNameADigitsAndTmp) {
    struct Case {
        const char* name;
        bool temporary;
    };
    const Case cases[] = {
        {"korvane.prom.4711.tmp", true}, {"korvane.prom.0.tmp", true},
        {"korvane.prom..tmp", false},    {"korvane.prom.47a1.tmp", false},
        {"korvane.prom.-1.tmp", false},  {"korvane.prom.4711.tmp.x", false},
        {"korvane.prom.4711", false},    {"korvane.prom", false},
        {"korvane.prom4711.tmp", false}, {"xkorvane.prom.4711.tmp", false},
        {"gpu.prom.4711.tmp", false},    {"korvane.prom.4711.TMP", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isTemporaryName("korvane.prom", c.name), c.temporary) << c.name;
        const std::string name = c.name;
        EXPECT_EQ(isTemporaryName(L"korvane.prom", std::wstring(name.begin(), name.end())),
                  c.temporary)
            << c.name;
    }
    EXPECT_FALSE(isTemporaryName("", ".1.tmp"));
}

class Textfile : public testing::Test {
  protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() /
                  ("korvane-textfile-" + std::to_string(std::random_device{}()));
        fs::create_directories(folder_);
        file_ = folder_ / "korvane.prom";
    }
    void TearDown() override { fs::remove_all(folder_); }

    std::vector<std::string> names() const { return namesIn(folder_); }

    bool write(const std::string& text) {
        AtomicTextFile file(file_.string());
        return file.open() && file.write(text) && file.commit();
    }

    // This process's temporary file name, as the writer makes it.
    std::string ownTemporaryName() {
        AtomicTextFile file(file_.string());
        EXPECT_TRUE(file.open()) << file.error();
        for (const std::string& name : names()) {
            if (isTemporaryName("korvane.prom", name)) {
                return name;
            }
        }
        ADD_FAILURE() << "no temporary file";
        return "";
    }

    void leaveStale(const std::string& name) {
        std::ofstream(folder_ / name, std::ios::binary) << "left\n";
        fs::last_write_time(folder_ / name,
                            fs::file_time_type::clock::now() - std::chrono::minutes(11));
    }

    fs::path folder_;
    fs::path file_;
};

// A program that writes every 15 seconds sweeps the folder once, not on
// every write.
TEST_F(Textfile, SweepsStaleTemporaryFilesOnTheFirstOpenOnly) {
    leaveStale("korvane.prom.111.tmp");
    ASSERT_TRUE(write("one\n"));
    EXPECT_EQ(names(), std::vector<std::string>{"korvane.prom"});
    leaveStale("korvane.prom.222.tmp");
    ASSERT_TRUE(write("two\n"));
    EXPECT_EQ(names(), (std::vector<std::string>{"korvane.prom", "korvane.prom.222.tmp"}));
}

TEST_F(Textfile, RemoveTakesTheFileAndThisProcesssTemporaryFile) {
    ASSERT_TRUE(write("figures\n"));
    const std::string own = ownTemporaryName();
    std::ofstream(folder_ / own, std::ios::binary) << "left\n";
    std::ofstream(folder_ / "korvane.prom.1.tmp", std::ios::binary) << "another process's\n";
    std::string error;
    EXPECT_TRUE(removeTextfile(file_.string(), error)) << error;
    EXPECT_EQ(names(), std::vector<std::string>{"korvane.prom.1.tmp"});
    // Removed already: no failure.
    EXPECT_TRUE(removeTextfile(file_.string(), error)) << error;
    EXPECT_TRUE(removeTextfile((folder_ / "missing" / "korvane.prom").string(), error)) << error;
}

TEST_F(Textfile, RemoveFailsOnAFolder) {
    fs::create_directories(file_);
    std::string error;
    EXPECT_FALSE(removeTextfile(file_.string(), error));
    EXPECT_EQ(error.rfind("cannot remove ", 0), 0U) << error;
    EXPECT_TRUE(fs::is_directory(file_));
}

} // namespace
