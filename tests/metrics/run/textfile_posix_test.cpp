// POSIX: removeTextfile through symbolic links; device nodes, FIFOs and
// sockets at the path, which are never replaced nor removed.
#include "textfile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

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
    EXPECT_EQ(removeTextfile((folder / "korvane.prom").string(), error), Removal::Removed) << error;
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "real" / "korvane.prom")));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(folder / "korvane.prom")));
    // Dangling now: nothing to remove.
    EXPECT_EQ(removeTextfile((folder / "korvane.prom").string(), error), Removal::Removed) << error;
    EXPECT_EQ(removeTextfile((folder / "loop.prom").string(), error), Removal::Failed);
    EXPECT_NE(error.find("cannot follow the symbolic links of"), std::string::npos) << error;
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(folder / "loop.prom")));
    fs::remove_all(folder);
}

struct Special {
    const char* name;
    fs::path path;
    mode_t type;
};

// Is the file at path still of type, the same node as before?
bool unchanged(const fs::path& path, const struct stat& before) {
    struct stat now {};
    return ::lstat(path.c_str(), &now) == 0 && now.st_ino == before.st_ino &&
           now.st_dev == before.st_dev && (now.st_mode & S_IFMT) == (before.st_mode & S_IFMT) &&
           now.st_rdev == before.st_rdev;
}

// As root a null device made in the test's folder (a copy of /dev/null that
// may come to harm), else /dev/null itself, which a user cannot replace; a
// FIFO, a socket, and a link to the FIFO.
TEST(TextfilePosix, NoDeviceFifoOrSocketIsReplacedOrRemoved) {
    const fs::path folder = fs::temp_directory_path() /
                            ("korvane-textfile-special-" + std::to_string(std::random_device{}()));
    fs::create_directories(folder);
    std::vector<Special> specials;
    if (::geteuid() == 0) {
        ASSERT_EQ(::mknod((folder / "null.prom").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
        specials.push_back({"device", folder / "null.prom", S_IFCHR});
    } else {
        specials.push_back({"device", "/dev/null", S_IFCHR});
    }
    ASSERT_EQ(::mkfifo((folder / "fifo.prom").c_str(), 0644), 0);
    specials.push_back({"fifo", folder / "fifo.prom", S_IFIFO});
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (folder / "socket.prom").string();
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    socketPath.copy(address.sun_path, socketPath.size());
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    specials.push_back({"socket", socketPath, S_IFSOCK});
    fs::create_symlink("fifo.prom", folder / "link.prom");
    specials.push_back({"link to a fifo", folder / "link.prom", S_IFLNK});

    for (const Special& special : specials) {
        SCOPED_TRACE(special.name);
        struct stat before {};
        ASSERT_EQ(::lstat(special.path.c_str(), &before), 0);
        AtomicTextFile file(special.path.string());
        EXPECT_FALSE(file.open() && file.write("x\n") && file.commit());
        EXPECT_TRUE(file.lasting());
        EXPECT_NE(file.error().find(", not a regular file (left as it is)"), std::string::npos)
            << file.error();
        TextfileLock lock;
        EXPECT_EQ(lock.acquire(special.path.string()), TextfileLock::Result::Failed);
        EXPECT_TRUE(lock.lasting());
        std::string error;
        EXPECT_EQ(removeTextfile(special.path.string(), error), Removal::Failed);
        EXPECT_EQ(error.rfind("cannot remove ", 0), 0U) << error;
        EXPECT_TRUE(unchanged(special.path, before));
        EXPECT_FALSE(fs::exists(fs::symlink_status(special.path.string() + ".lock")));
    }
    EXPECT_TRUE(fs::is_fifo(folder / "fifo.prom"));
    (void)::close(s);
    fs::remove_all(folder);
}

} // namespace
