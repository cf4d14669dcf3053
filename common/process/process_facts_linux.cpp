// The OS facts of listed processes from /proc: per process one read each of
// /proc/PID/stat, /proc/PID/status and /proc/PID/cgroup, by path, never a
// listing; the user's name from the passwd database, once per distinct real
// UID.
#include "process_facts.h"

#include "passwd_file.h"
#include "process_facts_parse.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <sstream>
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
    std::optional<std::string_view> operator()(std::uint32_t pid, ProcFile file) {
        // "/proc/" PID "/stat", "/status" or "/cgroup", NUL-terminated.
        char path[32] = "/proc/";
        char* at = std::to_chars(path + 6, path + 16, pid).ptr; // a 32-bit ID has 10 digits
        const std::string_view name = fileName(file);
        std::char_traits<char>::copy(at, name.data(), name.size());
        at[name.size()] = '\0';
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return std::nullopt;
        }
        // One read: the kernel hands over the whole text when it fits.
        ssize_t got = 0;
        do {
            got = read(fd, buffer_, sizeof buffer_);
        } while (got < 0 && errno == EINTR);
        close(fd);
        if (got <= 0) {
            return std::nullopt;
        }
        return std::string_view(buffer_, static_cast<std::size_t>(got));
    }

  private:
    char buffer_[kReadSize];
};

// The name of uid in the passwd database (files, LDAP, whatever NSS is set
// to), or its number.
std::string userOfUid(std::uint32_t uid) {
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
        break;
    }
    return linuxUserName(uid, std::nullopt);
}

} // namespace

void lookUpProcesses(std::span<const std::uint32_t> pids, const ProcessFactsSink& found) {
    ProcReader reader;
    const auto read = [&reader](std::uint32_t pid, ProcFile file) { return reader(pid, file); };
    if (userNamesRoot().empty()) {
        factsFromProc(pids, read, userOfUid, found);
        return;
    }
    // The node's passwd file, read once per lookup: it may change while the
    // program runs, and new processes are looked up rarely.
    std::string passwd;
    bool loaded = false;
    const UserOf fromFile = [&passwd, &loaded](std::uint32_t uid) {
        if (!loaded) {
            std::ifstream in(userNamesRoot() + "/etc/passwd", std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            passwd = text.str();
            loaded = true;
        }
        return linuxUserName(uid, passwdUserName(passwd, uid));
    };
    factsFromProc(pids, read, fromFile, found);
}
