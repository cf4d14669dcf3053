// The textfile on a messy host (Linux), end to end: a device node, FIFO or
// folder at the path is refused and never touched; a missing folder or a
// full disk at the first write is logged and retried; a second writer on the
// path waits a bounded time for the lock, then is refused; the stop leaves a
// file that is no longer this run's.
#include "background_child.h"
#include "metrics_run.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

const std::string kScenario = "device 0 name 0 \"T4\"\n";

std::size_t countOf(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Whether holds() came true within limit, looked at every 20 ms.
bool within(std::chrono::milliseconds limit, const std::function<bool()>& holds) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!holds()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A long run writing path every interval, its scenario, output and error
// in folder.
class Writer {
  public:
    Writer(const fs::path& folder, const std::string& name, const fs::path& path,
           const std::string& interval = "100ms")
        : err_(folder / (name + ".err")) {
        std::ofstream(folder / "scenario", std::ios::binary) << kScenario;
        child_ = std::make_unique<BackgroundChild>(
            METRICS_PROGRAM,
            std::vector<std::string>{"--textfile", path.string(), "--textfile.interval", interval,
                                     "--poll-interval", "100ms"},
            Environment{{"NVML_STANDIN_SCENARIO", (folder / "scenario").string()}},
            (folder / (name + ".out")).string(), err_.string());
    }
    BackgroundChild& child() { return *child_; }
    std::string err() const { return readFile(err_); }
    int stop() {
        child_->requestStop();
        return child_->wait(5s);
    }

  private:
    fs::path err_;
    std::unique_ptr<BackgroundChild> child_;
};

bool sameNode(const fs::path& path, const struct stat& before) {
    struct stat now {};
    return ::lstat(path.c_str(), &now) == 0 && now.st_ino == before.st_ino &&
           now.st_dev == before.st_dev && now.st_mode == before.st_mode &&
           now.st_rdev == before.st_rdev;
}

// As root the device is a null device made in the test's folder, so that a
// fault harms a copy; a user cannot replace /dev/null, which is taken then.
TEST(TextfileHost, NoDeviceFifoOrFolderAtThePathIsTouched) {
    const fs::path folder = freshFolder("host-special");
    struct Case {
        const char* name;
        fs::path path;
    };
    std::vector<Case> cases;
    if (::geteuid() == 0) {
        ASSERT_EQ(::mknod((folder / "null.prom").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
        cases.push_back({"Device", folder / "null.prom"});
    } else {
        cases.push_back({"DevNull", "/dev/null"});
    }
    ASSERT_EQ(::mkfifo((folder / "fifo.prom").c_str(), 0644), 0);
    cases.push_back({"Fifo", folder / "fifo.prom"});
    fs::create_directories(folder / "folder.prom");
    cases.push_back({"Folder", folder / "folder.prom"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat before {};
        ASSERT_EQ(::lstat(c.path.c_str(), &before), 0);
        const std::vector<std::string> names = namesIn(folder);

        const MetricsRun once =
            runMetrics(std::string("Special") + c.name, {"--textfile", c.path.string()}, kScenario);
        EXPECT_EQ(once.result.exitCode, 2) << once.result.ending;
        EXPECT_EQ(once.result.err, "korvane-metrics: cannot replace " + c.path.string() +
                                       ": it is " +
                                       (c.path == folder / "fifo.prom"     ? "a FIFO"
                                        : c.path == folder / "folder.prom" ? "a folder"
                                                                           : "a character device") +
                                       ", not a regular file (left as it is)\n");

        Writer run(folder, c.name, c.path);
        ASSERT_TRUE(run.child().started());
        EXPECT_EQ(run.child().wait(5s), 2);
        EXPECT_NE(run.err().find("level=error msg=\"cannot replace " + c.path.string()),
                  std::string::npos)
            << run.err();
        EXPECT_TRUE(sameNode(c.path, before));
        fs::remove(folder / (std::string(c.name) + ".err"));
        fs::remove(folder / (std::string(c.name) + ".out"));
        fs::remove(folder / "scenario");
        EXPECT_EQ(namesIn(folder), names);
    }
}

// A folder that is missing at the start may come: the run logs it once,
// writes once it is there, and its stop removes the file and the lock.
TEST(TextfileHost, AMissingFolderAtTheStartIsRetried) {
    const fs::path folder = freshFolder("host-missing");
    const fs::path file = folder / "later" / "korvane.prom";
    Writer run(folder, "run", file);
    ASSERT_TRUE(run.child().started());
    ASSERT_TRUE(within(5s, [&] { return run.err().find("level=error") != std::string::npos; }))
        << run.err();
    std::this_thread::sleep_for(300ms); // a few intervals that fail the same way
    fs::create_directories(folder / "later");
    ASSERT_TRUE(within(5s, [&] {
        return readFile(file).find("korvane_up 1") != std::string::npos;
    })) << run.err();
    EXPECT_TRUE(fs::exists(folder / "later" / "korvane.prom.lock"));
    EXPECT_EQ(run.stop(), 0) << run.err();
    const std::string err = run.err();
    EXPECT_EQ(countOf(err, "level=error"), 1U) << err;
    EXPECT_NE(err.find("the folder " + (folder / "later").string() +
                       " does not exist\" path=" + file.string()),
              std::string::npos)
        << err;
    EXPECT_EQ(countOf(err, "level=info msg=\"textfile written again\""), 1U) << err;
    EXPECT_EQ(namesIn(folder / "later"), std::vector<std::string>{});
}

// A tmpfs of its own, full at the start, then freed: the run outlives the
// full disk and writes once there is room. Needs root (mount(2)).
TEST(TextfileHost, AFullDiskAtTheStartIsRetriedUntilFreed) {
    const fs::path folder = freshFolder("host-full");
    const fs::path disk = folder / "disk";
    fs::create_directories(disk);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16k") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << std::strerror(errno);
    }
    struct Unmount {
        fs::path at;
        ~Unmount() { (void)::umount2(at.c_str(), MNT_DETACH); }
    } unmount{disk};
    {
        std::ofstream filler(disk / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        for (int i = 0; i < 16 && filler; ++i) {
            filler << block << std::flush;
        }
    }
    const fs::path file = disk / "korvane.prom";
    Writer run(folder, "run", file);
    ASSERT_TRUE(run.child().started());
    ASSERT_TRUE(within(5s, [&] {
        return run.err().find(std::strerror(ENOSPC)) != std::string::npos;
    })) << run.err();
    EXPECT_FALSE(fs::exists(file));
    fs::remove(disk / "filler");
    ASSERT_TRUE(within(5s, [&] {
        return readFile(file).find("korvane_up 1") != std::string::npos;
    })) << run.err();
    EXPECT_EQ(run.stop(), 0) << run.err();
    EXPECT_EQ(namesIn(disk), std::vector<std::string>{});
}

// Two runs on one path would write their figures in turn: the second waits
// for the first's lock, trying every second for 10 s, then exits 2. The
// first's stop leaves a file that another program has put in its place
// since.
TEST(TextfileHost, OneWriterAPathAndTheStopKeepsAnotherFile) {
    const fs::path folder = freshFolder("host-two");
    const fs::path file = folder / "korvane.prom";
    Writer first(folder, "first", file, "1h"); // one write, at the start
    ASSERT_TRUE(first.child().started());
    ASSERT_TRUE(within(5s, [&] { return fs::exists(file); })) << first.err();

    const auto started = std::chrono::steady_clock::now();
    Writer second(folder, "second", file);
    ASSERT_TRUE(second.child().started());
    EXPECT_EQ(second.child().wait(30s), 2);
    // Not before the bound (seen from here, it can look shorter only by the
    // child's start).
    EXPECT_GE(std::chrono::steady_clock::now() - started, 9500ms);
    const std::string lockError = "another writer holds its lock " + file.string() +
                                  ".lock (process " + std::to_string(first.child().pid()) + ")";
    EXPECT_EQ(countOf(second.err(), lockError), 1U) << second.err();

    std::ofstream(folder / "other.tmp", std::ios::binary) << "another program's\n";
    fs::rename(folder / "other.tmp", file);
    EXPECT_EQ(first.stop(), 0) << first.err();
    EXPECT_EQ(readFile(file), "another program's\n");
    EXPECT_NE(first.err().find("level=warn msg=\"textfile left as it is"), std::string::npos)
        << first.err();
    EXPECT_FALSE(fs::exists(folder / "korvane.prom.lock"));
}

// A writer on its way out (a restart's predecessor, a one-shot run) holds
// the lock for a moment: the new run waits, logs it once, and writes once
// the lock is free.
TEST(TextfileHost, ASecondWriterAtTheStartWaitsForTheLock) {
    const fs::path folder = freshFolder("host-wait");
    const fs::path file = folder / "korvane.prom";
    Writer first(folder, "first", file, "1h");
    ASSERT_TRUE(first.child().started());
    ASSERT_TRUE(within(5s, [&] { return fs::exists(file); })) << first.err();

    Writer second(folder, "second", file);
    ASSERT_TRUE(second.child().started());
    ASSERT_TRUE(within(5s, [&] {
        return second.err().find("another writer holds its lock") != std::string::npos;
    })) << second.err();
    std::this_thread::sleep_for(1500ms); // a retry or two, still refused
    EXPECT_EQ(first.stop(), 0) << first.err();
    // The first's file is removed at its stop: this one is the second's.
    ASSERT_TRUE(within(5s, [&] {
        return second.err().find("textfile written again") != std::string::npos;
    })) << second.err();
    EXPECT_NE(readFile(file).find("korvane_up 1"), std::string::npos);
    EXPECT_EQ(second.stop(), 0) << second.err();
    const std::string err = second.err();
    EXPECT_EQ(countOf(err, "another writer holds its lock"), 1U) << err;
    EXPECT_EQ(countOf(err, "level=info msg=\"textfile written again\""), 1U) << err;
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(folder / "korvane.prom.lock"));
}

// A FIFO put at the path while the run goes is reported and left alone; the
// run goes on and writes again once it is gone.
TEST(TextfileHost, AFifoWhileRunningIsReportedAndLeftAlone) {
    const fs::path folder = freshFolder("host-fifo-later");
    const fs::path file = folder / "korvane.prom";
    Writer run(folder, "run", file);
    ASSERT_TRUE(run.child().started());
    ASSERT_TRUE(within(5s, [&] { return fs::exists(file); })) << run.err();
    fs::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
    ASSERT_TRUE(within(5s, [&] {
        return run.err().find("a FIFO, not a regular file") != std::string::npos;
    })) << run.err();
    EXPECT_TRUE(fs::is_fifo(file));
    fs::remove(file);
    ASSERT_TRUE(within(5s, [&] { return fs::is_regular_file(file); })) << run.err();
    EXPECT_EQ(run.stop(), 0) << run.err();
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
}

} // namespace
