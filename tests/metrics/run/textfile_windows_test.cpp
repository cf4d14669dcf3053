// Windows: the DOS devices and the device namespace at the path are refused
// and never touched; no lock file is made beside them.
#include "textfile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Gives each device path to the writer, the lock and removeTextfile in turn, and expects all three
// to refuse it. The folder only serves as parent for some of the paths and must still be empty at
// the end.
TEST(TextfileWindows, DevicesAreNoTextfile) {
    const fs::path folder = fs::temp_directory_path() /
                            ("korvane-textfile-device-" + std::to_string(std::random_device{}()));
    fs::create_directories(folder);
    // Windows can take a reserved name as the device in any letter case, with an extension or
    // behind a folder, hence nul.prom and com1.prom beside the bare names.
    const std::vector<std::string> paths = {"NUL",
                                            "nul.prom",
                                            (folder / "CON").string(),
                                            (folder / "com1.prom").string(),
                                            (folder / "LPT9").string(),
                                            "\\\\.\\pipe\\korvane-none",
                                            "\\\\.\\NUL"};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        AtomicTextFile file(path);
        EXPECT_FALSE(file.open());
        EXPECT_TRUE(file.lasting());
        EXPECT_NE(file.error().find("not a regular file"), std::string::npos) << file.error();
        TextfileLock lock;
        EXPECT_EQ(lock.acquire(path), TextfileLock::Result::Failed);
        std::string error;
        EXPECT_EQ(removeTextfile(path, error), Removal::Failed);
    }
    // Anything found here would be a file, temporary file or lock that a refused path left behind.
    EXPECT_TRUE(fs::is_empty(folder));
    fs::remove_all(folder);
}

} // namespace
