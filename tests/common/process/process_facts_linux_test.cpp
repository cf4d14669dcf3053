// The process facts against the real /proc and passwd database: a child in a
// session of its own, with a name that is not UTF-8, is found with its
// session, this test's user and its short name; pids that do not exist, and
// the child once reaped, have no entry.
#include "process_facts.h"
#include "process_watch.h"

#include <gtest/gtest.h>

#include "session_child.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

TEST(LinuxProcessFacts, FindsAChildWithItsSessionUserAndName) {
    SessionChild child("kv f\xFF)x");
    ASSERT_TRUE(child.started());

    const auto self = static_cast<std::uint32_t>(getpid());
    const auto childPid = static_cast<std::uint32_t>(child.pid());
    // 2147483647 lies past every pid_max the kernel allows.
    const std::vector<std::uint32_t> pids = {childPid, self, childPid, 2147483647U, 0, self};
    std::map<std::uint32_t, ProcessFacts> facts;
    std::vector<std::uint32_t> order;
    lookUpProcesses(pids, [&](std::uint32_t pid, const ProcessFacts& f) {
        order.push_back(pid);
        facts.emplace(pid, f);
    });

    child.reap();

    // Each known pid once, ascending.
    EXPECT_EQ(order,
              (std::vector<std::uint32_t>{std::min(self, childPid), std::max(self, childPid)}));
    ASSERT_EQ(facts.size(), 2U);
    const auto found = facts.find(childPid);
    ASSERT_NE(found, facts.end());
    EXPECT_EQ(found->second.sessionId, childPid); // setsid made it a leader
    EXPECT_EQ(found->second.user, ownUser());
    EXPECT_EQ(found->second.imageName, "kv f\xEF\xBF\xBD)x");

    const auto own = facts.find(self);
    ASSERT_NE(own, facts.end());
    EXPECT_EQ(own->second.sessionId, static_cast<std::uint32_t>(getsid(0)));
    EXPECT_EQ(own->second.user, ownUser());
    EXPECT_FALSE(own->second.imageName.empty());

    const std::uint32_t reaped[] = {childPid};
    bool any = false;
    lookUpProcesses(reaped, [&any](std::uint32_t, const ProcessFacts&) { any = true; });
    EXPECT_FALSE(any);
}

std::uint64_t startTimeOf(std::uint32_t pid) {
    std::uint64_t start = 0;
    const std::uint32_t pids[] = {pid};
    lookUpProcesses(pids, [&start](std::uint32_t, const ProcessFacts& f) { start = f.startTime; });
    return start;
}

// A watched process stays the same while it runs and not once it has ended,
// even while its zombie still holds the pid; a wrong start time is never
// taken for it.
TEST(LinuxProcessWatch, TellsAProcessFromItsEndAndFromAnother) {
    SessionChild child("kv-watched");
    ASSERT_TRUE(child.started());
    const auto pid = static_cast<std::uint32_t>(child.pid());
    const std::uint64_t start = startTimeOf(pid);
    ASSERT_NE(start, 0U);
    EXPECT_EQ(start, startTimeOf(pid)); // stable for the process's life

    ProcessWatch watch;
    watch.add(pid, start);
    watch.add(static_cast<std::uint32_t>(getpid()), start + 1); // not this process's time
    EXPECT_TRUE(watch.same(pid));
    EXPECT_TRUE(watch.same(pid));
    EXPECT_FALSE(watch.same(static_cast<std::uint32_t>(getpid())));
    EXPECT_FALSE(watch.same(2147483647U)); // never watched
    // A pid the OS does not show (start time 0) has nothing to check: the
    // same while watched, so it is not asked for again at every poll.
    watch.add(2147483647U, 0);
    EXPECT_TRUE(watch.same(2147483647U));

    kill(child.pid(), SIGKILL);
    // Until reaped it is a zombie that keeps its pid: ended all the same.
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
        ended = !watch.same(pid);
        if (!ended) {
            usleep(10'000);
        }
    }
    EXPECT_TRUE(ended);
    child.reap();
    EXPECT_FALSE(watch.same(pid));
    watch.remove(pid);
    EXPECT_FALSE(watch.same(pid));
}

// The watch asked for many pids at once answers as it does for each alone:
// running processes, ended ones (a zombie and one reaped), a pid added with
// another process's start time, one never watched, one the OS did not know,
// and a pid asked twice.
TEST(LinuxProcessWatch, ChecksManyAtOnce) {
    std::vector<std::unique_ptr<SessionChild>> children;
    for (int i = 0; i < 6; ++i) {
        children.push_back(std::make_unique<SessionChild>("kv-batch"));
        ASSERT_TRUE(children.back()->started());
    }
    const auto pidOf = [&children](std::size_t i) {
        return static_cast<std::uint32_t>(children[i]->pid());
    };
    ProcessWatch watch;
    for (std::size_t i = 0; i < children.size(); ++i) {
        const std::uint64_t start = startTimeOf(pidOf(i));
        ASSERT_NE(start, 0U);
        watch.add(pidOf(i), start);
    }
    const auto self = static_cast<std::uint32_t>(getpid());
    watch.add(self, startTimeOf(self) + 1);
    watch.add(2147483646U, 0);

    kill(children[1]->pid(), SIGKILL); // stays a zombie
    kill(children[4]->pid(), SIGKILL);
    children[4]->reap();
    struct Case {
        const char* name;
        std::uint32_t pid;
        bool same;
    };
    const Case cases[] = {
        {"Running", pidOf(0), true},          {"Zombie", pidOf(1), false},
        {"Running", pidOf(2), true},          {"RunningTwice", pidOf(2), true},
        {"Running", pidOf(3), true},          {"Reaped", pidOf(4), false},
        {"Running", pidOf(5), true},          {"AnotherStartTime", self, false},
        {"NeverWatched", 2147483647U, false}, {"UnknownToTheOS", 2147483646U, true},
    };
    std::vector<std::uint32_t> pids;
    for (const Case& c : cases) {
        pids.push_back(c.pid);
    }
    std::vector<bool> answers = watch.same(pids);
    // The killed child's pidfd polls readable once it has exited.
    for (int i = 0; i < 200 && answers[1]; ++i) {
        usleep(10'000);
        answers = watch.same(pids);
    }
    ASSERT_EQ(answers.size(), pids.size());
    for (std::size_t i = 0; i < pids.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(answers[i], cases[i].same);
        EXPECT_EQ(watch.same(pids[i]), cases[i].same) << "alone";
    }
    EXPECT_EQ(watch.same(pids), answers) << "asked again";

    // Removed, the zombie is not watched; the others stay as they were.
    watch.remove(pidOf(1));
    const std::uint32_t removed[] = {pidOf(1), pidOf(0)};
    EXPECT_EQ(watch.same(removed), (std::vector<bool>{false, true}));
}

// With few descriptors to spare, the watch holds pidfds for at most half of
// them and compares start times for the rest: every process still checks as
// the same, and descriptors are left for everything else. In a child
// process, as the lowered limit cannot be raised again.
TEST(LinuxProcessWatch, LeavesHalfTheDescriptorsWhenWatchingMany) {
    std::vector<std::unique_ptr<SessionChild>> children;
    std::vector<std::uint32_t> pids;
    for (int i = 0; i < 60; ++i) {
        children.push_back(std::make_unique<SessionChild>("kv-many"));
        ASSERT_TRUE(children.back()->started());
        pids.push_back(static_cast<std::uint32_t>(children.back()->pid()));
    }
    std::map<std::uint32_t, std::uint64_t> starts;
    lookUpProcesses(
        pids, [&starts](std::uint32_t pid, const ProcessFacts& f) { starts[pid] = f.startTime; });
    ASSERT_EQ(starts.size(), pids.size());

    const pid_t checker = fork();
    if (checker == 0) {
        rlimit few{64, 64};
        if (setrlimit(RLIMIT_NOFILE, &few) != 0) {
            _exit(10);
        }
        ProcessWatch watch;
        for (const auto& [pid, start] : starts) {
            watch.add(pid, start);
        }
        for (const auto& [pid, start] : starts) {
            if (!watch.same(pid)) {
                _exit(11);
            }
        }
        int open = 0;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            (void)entry;
            ++open;
        }
        _exit(open <= 32 + 8 ? 0 : 12); // the pidfds, stdio and a few of the test's own
    }
    ASSERT_GT(checker, 0);
    int status = 0;
    ASSERT_EQ(waitpid(checker, &status, 0), checker);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: setrlimit, 11: not the same, 12: too many open";
}

// Out of descriptors, nothing can be read: the lookup returns the pids to be
// asked again instead of leaving them out as unknown, and the watch takes
// a process it cannot check for the same one (whether it holds a pidfd for
// it or compares start times); with a descriptor free again, the facts are
// found. In a child process, as the lowered limit cannot be raised again.
TEST(LinuxProcessWatch, ADescriptorShortageLeavesProcessesAsTheyWere) {
    SessionChild watched("kv-short");
    ASSERT_TRUE(watched.started());
    const auto pid = static_cast<std::uint32_t>(watched.pid());
    const std::uint64_t start = startTimeOf(pid);
    ASSERT_NE(start, 0U);
    const pid_t checker = fork();
    if (checker == 0) {
        ProcessWatch byPidfd;
        byPidfd.add(pid, start);
        ProcessWatch byStartTime;
        byStartTime.limitHeld(0);
        byStartTime.add(pid, start);
        rlimit few{64, 64};
        if (setrlimit(RLIMIT_NOFILE, &few) != 0) {
            _exit(10);
        }
        std::vector<int> held;
        for (int fd = open("/dev/null", O_RDONLY); fd >= 0; fd = open("/dev/null", O_RDONLY)) {
            held.push_back(fd);
        }
        ProcessWatch addedInTheShortage;
        addedInTheShortage.add(pid, start);
        if (!byPidfd.same(pid) || !byStartTime.same(pid) || !addedInTheShortage.same(pid)) {
            _exit(11);
        }
        const std::uint32_t pids[] = {pid};
        bool any = false;
        if (lookUpProcesses(pids, [&any](std::uint32_t, const ProcessFacts&) { any = true; }) !=
                std::vector<std::uint32_t>{pid} ||
            any) {
            _exit(12);
        }
        close(held.back());
        std::string user;
        const bool found = lookUpProcesses(pids, [&user](std::uint32_t, const ProcessFacts& f) {
                               user = f.user;
                           }).empty();
        _exit(found && user == ownUser() ? 0 : 13);
    }
    ASSERT_GT(checker, 0);
    int status = 0;
    ASSERT_EQ(waitpid(checker, &status, 0), checker);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "10: setrlimit, 11: taken for another, 12: not to be asked again, 13: not found after";
}

} // namespace
