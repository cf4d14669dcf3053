// POSIX: removeTextfile through symbolic links.
#include "textfile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace fs = std::filesystem;

namespace {

// The target goes, so node_exporter serves no stale figures; the link stays
// (dangling until the next write, which node_exporter skips).
TEST(TextfilePosix, RemoveTakesTheTargetAndKeepsTheLink) {
    const fs::path folder = fs::temp_directory_path() /
                            ("korvane-textfile-link-" + std::to_string(std::random_device{}()));
    fs::create_directories(folder / "real");
    std::ofstream(folder / "real" / "korvane.prom", std::ios::binary) << "figures\n";
    fs::create_symlink("real/korvane.prom", folder / "korvane.prom");
    fs::create_symlink("loop.prom", folder / "loop.prom");
    std::string error;
    EXPECT_TRUE(removeTextfile((folder / "korvane.prom").string(), error)) << error;
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "real" / "korvane.prom")));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(folder / "korvane.prom")));
    // Dangling now: nothing to remove.
    EXPECT_TRUE(removeTextfile((folder / "korvane.prom").string(), error)) << error;
    EXPECT_FALSE(removeTextfile((folder / "loop.prom").string(), error));
    EXPECT_NE(error.find("cannot follow the symbolic links of"), std::string::npos) << error;
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(folder / "loop.prom")));
    fs::remove_all(folder);
}

} // namespace
