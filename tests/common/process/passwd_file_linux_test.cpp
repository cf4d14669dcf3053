// The passwd file of --path.rootfs on a real filesystem: read only when it
// is a regular file of at most kPasswdMaxBytes, read again only when it
// changes, a refusal warned once, a shortage of descriptors told apart from
// a file with no such user.
#include "passwd_file.h"
#include "process_facts_parse.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

fs::path freshFolder(const std::string& name) {
    fs::path folder =
        fs::temp_directory_path() / ("korvane-passwd-" + name + "-" + std::to_string(getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The user shown for uid through the file, as the lookup of processes shows it.
std::string shown(PasswdFile& file, std::uint32_t uid) {
    const PasswdFile::Name name = file.name(uid);
    EXPECT_FALSE(name.failed);
    return linuxUserName(uid, name.account);
}

// Each kind of file in the passwd file's place: what uid 1000 is shown as,
// and whether a warning says why the file was not read (once, however often
// it is asked).
TEST(PasswdFileOnDisk, ReadsOnlyASmallRegularFile) {
    const fs::path folder = freshFolder("kinds");
    const std::string line = "alice:x:1000:1000::/home/alice:/bin/sh\n";
    struct Case {
        const char* label;
        // Makes the file at path; false when this system cannot (the test
        // case is then skipped).
        std::function<bool(const fs::path&)> make;
        std::string user;
        bool warned;
    };
    const Case cases[] = {
        {"regular", [&](const fs::path& p) { return writeFile(p, line), true; }, "alice", false},
        {"at the bound",
         [&](const fs::path& p) {
             std::string text = line;
             text.resize(kPasswdMaxBytes, '\n');
             return writeFile(p, text), true;
         },
         "alice", false},
        {"past the bound",
         [&](const fs::path& p) {
             writeFile(p, line);
             fs::resize_file(p, kPasswdMaxBytes + 1); // sparse: no 8 MiB written
             return true;
         },
         "1000", true},
        {"a FIFO", [](const fs::path& p) { return mkfifo(p.c_str(), 0600) == 0; }, "1000", true},
        {"a device node like /dev/zero",
         [](const fs::path& p) { return mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0; },
         "1000", true},
        {"a link to /dev/zero",
         [](const fs::path& p) { return symlink("/dev/zero", p.c_str()) == 0; }, "1000", true},
        {"a folder", [](const fs::path& p) { return fs::create_directory(p); }, "1000", true},
        {"missing", [](const fs::path&) { return true; }, "1000", false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path path = folder / ("passwd" + std::to_string(index++));
        if (!c.make(path)) {
            // Only root may make a device node; everything else must work.
            EXPECT_EQ(errno, EPERM) << std::strerror(errno);
            continue;
        }
        std::vector<std::string> warnings;
        PasswdFile file(path.string(),
                        [&warnings](const std::string& message) { warnings.push_back(message); });
        EXPECT_EQ(shown(file, 1000), c.user);
        EXPECT_EQ(shown(file, 1000), c.user);
        EXPECT_EQ(shown(file, 1001), "1001");
        EXPECT_EQ(warnings.size(), c.warned ? 1U : 0U);
        if (c.warned && !warnings.empty()) {
            EXPECT_NE(warnings[0].find(path.string()), std::string::npos) << warnings[0];
        }
        EXPECT_LE(file.reads(), 1U);
    }
    fs::remove_all(folder);
}

// Read again only when the file changes: a new file renamed into place (as
// useradd does), or the same file rewritten; unchanged, it is not read again.
// A NUL or control byte in a name is handled as for the system's database.
TEST(PasswdFileOnDisk, ReadsAgainOnlyWhenTheFileChanges) {
    const fs::path folder = freshFolder("changes");
    const fs::path path = folder / "passwd";
    writeFile(path, "alice:x:1000:1000::/:/bin/sh\n");
    PasswdFile file(path.string(), {});
    EXPECT_EQ(shown(file, 1000), "alice");
    EXPECT_EQ(shown(file, 1000), "alice");
    EXPECT_EQ(file.reads(), 1U);

    writeFile(folder / "passwd.new", "bob:x:1000:1000::/:/bin/sh\n");
    fs::rename(folder / "passwd.new", path); // another inode, the same size
    EXPECT_EQ(shown(file, 1000), "bob");
    EXPECT_EQ(file.reads(), 2U);

    writeFile(path, std::string("ca\0rl:x:1000:1000::/:/bin/sh\n", 29) +
                        "\x1b[2Jeve:x:1001:1001::/:/bin/sh\n"); // rewritten in place
    EXPECT_EQ(shown(file, 1000), "ca");
    EXPECT_EQ(shown(file, 1001), "\x1b[2Jeve");
    EXPECT_EQ(file.reads(), 3U);

    fs::remove(path);
    EXPECT_EQ(shown(file, 1000), "1000");
    writeFile(path, "dave:x:1000:1000::/:/bin/sh\n");
    EXPECT_EQ(shown(file, 1000), "dave");
    fs::remove_all(folder);
}

// Out of descriptors, the file cannot be opened: that is a failure to be
// retried, not a file without the user (which would name them by number
// for good). In a child, as the lowered limit cannot be raised again.
TEST(PasswdFileOnDisk, ADescriptorShortageIsAFailureNotANumber) {
    const fs::path folder = freshFolder("shortage");
    const fs::path path = folder / "passwd";
    writeFile(path, "alice:x:1000:1000::/:/bin/sh\n");
    const pid_t child = fork();
    if (child == 0) {
        rlimit few{32, 32};
        if (setrlimit(RLIMIT_NOFILE, &few) != 0) {
            _exit(10);
        }
        std::vector<int> held;
        for (int fd = open("/dev/null", O_RDONLY); fd >= 0; fd = open("/dev/null", O_RDONLY)) {
            held.push_back(fd);
        }
        PasswdFile file(path.string(), {});
        if (!file.name(1000).failed) {
            _exit(11);
        }
        close(held.back());
        const PasswdFile::Name name = file.name(1000);
        _exit(!name.failed && name.account == "alice" ? 0 : 12);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: setrlimit, 11: not a failure, 12: not read after";
    fs::remove_all(folder);
}

} // namespace
