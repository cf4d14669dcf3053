// POSIX: --textfile's modes, owners and symbolic links, end to end.
#include "metrics_run.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

const std::string kScenario = "device 0 name 0 \"T4\"\n";

bool isExposition(const fs::path& file) {
    return readFile(file).rfind("# HELP korvane_up ", 0) == 0;
}

struct stat factsOf(const fs::path& file) {
    struct stat facts {};
    EXPECT_EQ(::lstat(file.c_str(), &facts), 0) << file << ": " << std::strerror(errno);
    return facts;
}

// Runs the program under umask 077, as cron or a hardened login would.
MetricsRun runUnderTightUmask(const std::string& name, const fs::path& file) {
    const mode_t old = ::umask(077);
    MetricsRun run = runMetrics(name, {"--textfile", file.string()}, kScenario);
    ::umask(old);
    EXPECT_EQ(run.result.exitCode, 0) << run.result.ending << "\n" << run.result.err;
    EXPECT_EQ(run.result.err, "");
    return run;
}

// node_exporter reads the file as another user: a new one is 0644 whatever
// the umask.
TEST(MetricsTextfilePosix, NewFileIsReadableByAllWhateverTheUmask) {
    const fs::path folder = freshFolder("umask");
    const fs::path file = folder / "korvane.prom";
    runUnderTightUmask("Umask", file);
    EXPECT_TRUE(isExposition(file));
    EXPECT_EQ(factsOf(file).st_mode & 07777, 0644U);
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"korvane.prom"});
}

// A file that is replaced keeps its mode, owner and group. As root the file
// is given to nobody:nogroup; otherwise to another of the caller's groups,
// where it has one.
TEST(MetricsTextfilePosix, ReplacedFileKeepsModeOwnerAndGroup) {
    const fs::path folder = freshFolder("keepsMode");
    const fs::path file = folder / "korvane.prom";
    std::ofstream(file, std::ios::binary) << "old\n";
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    uid_t owner = ::geteuid();
    gid_t groupId = ::getegid();
    if (owner == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        const struct group* nogroup = ::getgrnam("nogroup");
        owner = nobody != nullptr ? nobody->pw_uid : 65534;
        groupId = nogroup != nullptr ? nogroup->gr_gid : 65534;
    } else {
        gid_t groups[64];
        const int n = ::getgroups(64, groups);
        for (int i = 0; i < n; ++i) {
            if (groups[i] != groupId) {
                groupId = groups[i];
                break;
            }
        }
    }
    ASSERT_EQ(::chown(file.c_str(), owner, groupId), 0) << std::strerror(errno);

    runUnderTightUmask("KeepsMode", file);
    EXPECT_TRUE(isExposition(file));
    const struct stat facts = factsOf(file);
    EXPECT_EQ(facts.st_mode & 07777, 0640U);
    EXPECT_EQ(facts.st_uid, owner);
    EXPECT_EQ(facts.st_gid, groupId);
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"korvane.prom"});
}

// A symbolic link is followed to its final target, which is replaced in its
// own folder (the temporary file too), while the links stay links. A
// dangling link names the file to create.
TEST(MetricsTextfilePosix, WritesTheTargetOfSymbolicLinks) {
    struct Link {
        const char* at; // under the case's folder
        std::string to; // "@" stands for the case's folder
    };
    struct Case {
        const char* name;
        std::vector<Link> links; // the first is the path written
        const char* target;      // under the case's folder
        bool targetExists;
    };
    const std::vector<Case> cases = {
        {"Relative", {{"out/korvane.prom", "../real/korvane.prom"}}, "real/korvane.prom", true},
        {"Absolute", {{"out/korvane.prom", "@/real/korvane.prom"}}, "real/korvane.prom", true},
        {"Chain",
         {{"out/korvane.prom", "hop.prom"}, {"out/hop.prom", "../real/gpu.prom"}},
         "real/gpu.prom",
         true},
        {"Dangling", {{"out/korvane.prom", "../real/new.prom"}}, "real/new.prom", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = freshFolder(std::string("link") + c.name);
        fs::create_directories(folder / "out");
        fs::create_directories(folder / "real");
        const fs::path target = folder / c.target;
        if (c.targetExists) {
            std::ofstream(target, std::ios::binary) << "old\n";
            ASSERT_EQ(::chmod(target.c_str(), 0604), 0);
        }
        std::vector<std::string> linkNames;
        for (const Link& link : c.links) {
            std::string to = link.to;
            if (to[0] == '@') {
                to.replace(0, 1, folder.string());
            }
            fs::create_symlink(to, folder / link.at);
            linkNames.push_back(fs::path(link.at).filename().string());
        }
        std::sort(linkNames.begin(), linkNames.end());
        const fs::path path = folder / c.links[0].at;

        const MetricsRun run =
            runMetrics(std::string("Link") + c.name, {"--textfile", path.string()}, kScenario);
        EXPECT_EQ(run.result.exitCode, 0) << run.result.ending << "\n" << run.result.err;
        EXPECT_EQ(run.result.err, "");
        EXPECT_TRUE(isExposition(target));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
        EXPECT_EQ(factsOf(target).st_mode & 07777, c.targetExists ? 0604U : 0644U);
        EXPECT_EQ(namesIn(folder / "real"),
                  std::vector<std::string>{fs::path(c.target).filename().string()});
        EXPECT_EQ(namesIn(folder / "out"), linkNames);
        for (const Link& link : c.links) {
            EXPECT_TRUE(fs::is_symlink(fs::symlink_status(folder / link.at))) << link.at;
        }
    }
}

// A link loop fails cleanly: exit 2, the reason on standard error, the links
// as they were and nothing written.
TEST(MetricsTextfilePosix, FailsOnALinkLoop) {
    const fs::path folder = freshFolder("linkLoop");
    fs::create_symlink("b.prom", folder / "a.prom");
    fs::create_symlink("a.prom", folder / "b.prom");
    const fs::path path = folder / "a.prom";
    const MetricsRun run = runMetrics("LinkLoop", {"--textfile", path.string()}, kScenario);
    EXPECT_EQ(run.result.exitCode, 2) << run.result.ending;
    EXPECT_EQ(run.result.out, "");
    EXPECT_EQ(run.result.err, "korvane-metrics: cannot follow the symbolic links of " +
                                  path.string() + ": " + std::strerror(ELOOP) + "\n");
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"a.prom", "b.prom"}));
    EXPECT_EQ(fs::read_symlink(folder / "a.prom"), "b.prom");
    EXPECT_EQ(fs::read_symlink(folder / "b.prom"), "a.prom");
}

} // namespace
