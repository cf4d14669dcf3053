// The OS facts of listed processes from /proc: per process one read each of
// /proc/PID/stat, /proc/PID/status and /proc/PID/cgroup, by path, never a
// listing; the user's name from the passwd database (or --path.rootfs's
// passwd file), once per distinct real UID. A read that fails for want of
// descriptors or memory leaves the process to be asked again.
#include "process_facts.h"

#include "kubelet_folders.h"
#include "kubelet_names.h"
#include "passwd_file.h"
#include "process_facts_parse.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace {

// The files are generated whole by the kernel on the first read: stat is
// well under 1 KiB, status's Uid line comes within its first ten lines, and
// cgroup holds one line per hierarchy (a dozen on v1 hosts, each path a few
// hundred bytes at most). A cgroup text longer than the buffer is cut, and
// its last, cut line is not read (see cgroupLabels).
constexpr std::size_t kReadSize = 16384;

std::string_view fileName(ProcFile file) {
    switch (file) {
    case ProcFile::stat:
        return "/stat";
    case ProcFile::status:
        return "/status";
    case ProcFile::cgroup:
        return "/cgroup";
    }
    return "/stat";
}

class ProcReader {
  public:
    ProcRead operator()(std::uint32_t pid, ProcFile file) {
        // "/proc/" PID "/stat", "/status" or "/cgroup", NUL-terminated.
        char path[32] = "/proc/";
        char* at = std::to_chars(path + 6, path + 16, pid).ptr; // a 32-bit ID has 10 digits
        const std::string_view name = fileName(file);
        std::char_traits<char>::copy(at, name.data(), name.size());
        at[name.size()] = '\0';
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return ProcRead{std::nullopt, transientError(errno)};
        }
        // One read: the kernel hands over the whole text when it fits.
        ssize_t got = 0;
        do {
            got = read(fd, buffer_, sizeof buffer_);
        } while (got < 0 && errno == EINTR);
        const int error = got < 0 ? errno : 0;
        close(fd);
        if (got <= 0) {
            return ProcRead{std::nullopt, transientError(error)}; // ESRCH: the process ended
        }
        return ProcRead{std::string_view(buffer_, static_cast<std::size_t>(got)), false};
    }

  private:
    char buffer_[kReadSize];
};

// The name of uid in the passwd database (files, LDAP, whatever NSS is set
// to), or its number; nothing when the lookup failed for want of a resource
// (NSS's files backend needs a descriptor too).
std::optional<std::string> userOfUid(std::uint32_t uid) {
    std::vector<char> buffer(1024);
    for (int tries = 0; tries < 5; ++tries) { // up to 256 KiB for one entry
        passwd entry{};
        passwd* found = nullptr;
        const int error =
            getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        if (error == 0 && found != nullptr && found->pw_name != nullptr) {
            return linuxUserName(uid, std::string_view(found->pw_name));
        }
        if (transientError(error)) {
            return std::nullopt;
        }
        break;
    }
    return linuxUserName(uid, std::nullopt);
}

} // namespace

std::vector<std::uint32_t> lookUpProcesses(std::span<const std::uint32_t> pids,
                                           const ProcessFactsSink& found) {
    ProcReader reader;
    const auto read = [&reader](std::uint32_t pid, ProcFile file) { return reader(pid, file); };
    // The pods' and containers' names: the node's kubelet folders, read again
    // only for a pod or container they do not know yet.
    static KubeletNamesCache kubelet(userNamesRoot(), listFolder, userNamesWarn());
    const auto named = [&found](std::uint32_t pid, const ProcessFacts& facts) {
        if (facts.podUid.empty()) {
            found(pid, facts);
            return;
        }
        ProcessFacts withNames = facts;
        KubeletPlacement placement =
            kubelet.find(facts.podUid, facts.containerId, std::chrono::steady_clock::now());
        withNames.podNamespace = std::move(placement.podNamespace);
        withNames.pod = std::move(placement.pod);
        withNames.container = std::move(placement.container);
        found(pid, withNames);
    };
    if (userNamesRoot().empty()) {
        return factsFromProc(pids, read, userOfUid, named);
    }
    // The node's passwd file, kept while it does not change: new processes
    // then cost one stat() of it.
    static PasswdFile passwd(userNamesRoot() + "/etc/passwd", userNamesWarn());
    const UserOf fromFile = [](std::uint32_t uid) -> std::optional<std::string> {
        const PasswdFile::Name name = passwd.name(uid);
        if (name.failed) {
            return std::nullopt;
        }
        return linuxUserName(uid, name.account);
    };
    return factsFromProc(pids, read, fromFile, named);
}
