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

// Checks which names count as temporary files, then takes the writer through open, write and
// commit, the lock through acquire, and removeTextfile over what they leave. The fixture's tests
// share one file path in a folder made anew for each test, and several judge the outcome by
// listing that folder, so that a leftover temporary or lock file fails them. Failures are told
// apart by lasting(): a missing folder may pass, a folder or file in the way does not.
TEST(TextfileNames, AreTheFinalNameADigitsAndTmp) {
    struct Case {
        const char* name;
        bool temporary;
    };
    // At least one digit must stand between two dots, with nothing before the final name or after
    // the suffix, and letter case counts: "korvane.prom..tmp" has no digits,
    // "korvane.prom4711.tmp" lacks the first dot.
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
        // Widening character by character is enough here because the names are plain ASCII.
        EXPECT_EQ(isTemporaryName(L"korvane.prom", std::wstring(name.begin(), name.end())),
                  c.temporary)
            << c.name;
    }
    // An empty final name matches nothing, even though "" + ".1.tmp" would fit the pattern.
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

    // Each call uses a new writer, so whatever carries over from one call to the next is not kept
    // in the object. The chain stops at the first step that fails.
    bool write(const std::string& text) {
        AtomicTextFile file(file_.string());
        return file.open() && file.write(text) && file.commit();
    }

    // This process's temporary file name, as the writer makes it.
    std::string ownTemporaryName() {
        AtomicTextFile file(file_.string());
        // EXPECT, not ASSERT: GoogleTest's fatal assertions return without a value, which a
        // function returning a string cannot do.
        EXPECT_TRUE(file.open()) << file.error();
        // The first match is taken, so call this before putting any other temporary file in the
        // folder.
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
        // The date is set after the write, which would itself set it to now. The stream above is
        // an unnamed object, closed at the end of its statement, so no late flush can undo the
        // date.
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
    // As old as the first one and named alike, so its survival below comes from the skipped sweep
    // and not from its age.
    leaveStale("korvane.prom.222.tmp");
    ASSERT_TRUE(write("two\n"));
    EXPECT_EQ(names(), (std::vector<std::string>{"korvane.prom", "korvane.prom.222.tmp"}));
}

TEST_F(Textfile, RemoveTakesTheFileAndThisProcesssTemporaryFile) {
    ASSERT_TRUE(write("figures\n"));
    const std::string own = ownTemporaryName();
    // Put back by hand, as a run that ended before its commit could leave it.
    std::ofstream(folder_ / own, std::ios::binary) << "left\n";
    std::ofstream(folder_ / "korvane.prom.1.tmp", std::ios::binary) << "another process's\n";
    std::string error;
    EXPECT_EQ(removeTextfile(file_.string(), error), Removal::Removed) << error;
    EXPECT_EQ(names(), std::vector<std::string>{"korvane.prom.1.tmp"});
    // Removed already: no failure.
    EXPECT_EQ(removeTextfile(file_.string(), error), Removal::Removed) << error;
    // A missing folder counts as Removed too: the result says that no file is there, not that one
    // was deleted.
    EXPECT_EQ(removeTextfile((folder_ / "missing" / "korvane.prom").string(), error),
              Removal::Removed)
        << error;
}

TEST_F(Textfile, AFolderAtThePathIsNeitherReplacedNorRemoved) {
    fs::create_directories(file_);
    AtomicTextFile file(file_.string());
    EXPECT_FALSE(file.open());
    EXPECT_TRUE(file.lasting());
    EXPECT_NE(file.error().find("a folder, not a regular file"), std::string::npos) << file.error();
    TextfileLock lock;
    EXPECT_EQ(lock.acquire(file_.string()), TextfileLock::Result::Failed);
    EXPECT_TRUE(lock.lasting());
    // The folder itself is the one name left, so neither refusal put a temporary or lock file
    // beside it.
    EXPECT_EQ(names(), std::vector<std::string>{"korvane.prom"});
    std::string error;
    EXPECT_EQ(removeTextfile(file_.string(), error), Removal::Failed);
    // rfind from position 0 can match only at the start, so this checks the prefix.
    EXPECT_EQ(error.rfind("cannot remove ", 0), 0U) << error;
    EXPECT_TRUE(fs::is_directory(file_));
}

// A missing folder may yet come: the failure does not last, and its
// message names the folder, not the temporary file or lock beside it.
TEST_F(Textfile, AMissingFolderIsAFailureThatPasses) {
    const std::string path = (folder_ / "later" / "korvane.prom").string();
    const std::string missing =
        "cannot write " + path + ": the folder " + (folder_ / "later").string() + " does not exist";
    AtomicTextFile file(path);
    EXPECT_FALSE(file.open());
    EXPECT_FALSE(file.lasting()) << file.error();
    EXPECT_EQ(file.error(), missing);
    TextfileLock lock;
    EXPECT_EQ(lock.acquire(path), TextfileLock::Result::Failed);
    EXPECT_FALSE(lock.lasting()) << lock.error();
    EXPECT_EQ(lock.error(), missing);
    fs::create_directories(folder_ / "later");
    // The same lock object succeeds after its earlier failure, so a caller can retry without
    // making a new one.
    EXPECT_EQ(lock.acquire(path), TextfileLock::Result::Held) << lock.error();
}

// A file in the way of the folder: that lasts.
TEST_F(Textfile, AFileWhereTheFolderShouldBeLasts) {
    std::ofstream(folder_ / "plain", std::ios::binary) << "x\n";
    const std::string path = (folder_ / "plain" / "korvane.prom").string();
    AtomicTextFile file(path);
    EXPECT_FALSE(file.open());
    EXPECT_TRUE(file.lasting()) << file.error();
}

TEST_F(Textfile, OneLockHolderAtATimeAndTheLockFileGoesWithIt) {
    {
        TextfileLock first;
        ASSERT_EQ(first.acquire(file_.string()), TextfileLock::Result::Held) << first.error();
        // Asking again while holding the lock is answered Held, not Busy.
        EXPECT_EQ(first.acquire(file_.string()), TextfileLock::Result::Held);
        EXPECT_EQ(names(), std::vector<std::string>{"korvane.prom.lock"});
        TextfileLock second;
        // Busy even within one process: the lock tells holders apart by object. Both objects end
        // with this block, which frees the lock and deletes its file.
        EXPECT_EQ(second.acquire(file_.string()), TextfileLock::Result::Busy);
        EXPECT_NE(second.error().find("another writer holds its lock"), std::string::npos)
            << second.error();
        EXPECT_FALSE(second.held());
    }
    EXPECT_EQ(names(), std::vector<std::string>{});
    TextfileLock third;
    EXPECT_EQ(third.acquire(file_.string()), TextfileLock::Result::Held) << third.error();
}

// The stop removes the file only while it is still the one this run wrote.
TEST_F(Textfile, RemoveWithAStampKeepsAnotherWritersFile) {
    AtomicTextFile file(file_.string());
    ASSERT_TRUE(file.open() && file.write("ours\n") && file.commit()) << file.error();
    ASSERT_TRUE(file.committed());
    // The stamp is copied before the next write replaces the file, so it then describes a file no
    // longer at the path.
    const FileStamp ours = *file.committed();
    ASSERT_TRUE(write("theirs\n"));
    std::string error;
    // Kept, not Failed: leaving another writer's file is an expected outcome.
    EXPECT_EQ(removeTextfile(file_.string(), error, ours), Removal::Kept) << error;
    EXPECT_EQ(readFile(file_), "theirs\n");

    AtomicTextFile again(file_.string());
    ASSERT_TRUE(again.open() && again.write("ours again\n") && again.commit()) << again.error();
    EXPECT_EQ(removeTextfile(file_.string(), error, again.committed()), Removal::Removed) << error;
    EXPECT_EQ(names(), std::vector<std::string>{});
}

} // namespace
