// POSIX: the path's symbolic links are followed to the final target, and a
// temporary file "TARGET.PID.tmp" is made with O_EXCL in the target's
// folder, given the old file's mode, owner and group (mode 0644 for a new
// file, whatever the umask: node_exporter reads it as another user),
// fsync'd, then rename(2)d over TARGET.
//
// The folder is not fsync'd after the rename. The file is rewritten every
// 15 seconds and a folder fsync costs a journal commit each time, while the
// rename is atomic without it: the file's data is on disk before the rename,
// so a crash can at worst bring back the previous version (or no file after
// the first write), never a part, and the next run replaces it.
#include "textfile.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// Links followed before a path is taken as a loop, as Linux's own limit.
constexpr int kMaxLinks = 40;
constexpr std::size_t kMaxLinkText = 1 << 16;

// The error's text as strerror gives it, through glibc's strerror_r: the
// writer runs on the poller's thread while the listener's threads run.
std::string why(const std::string& what, const std::string& path, int error) {
    char buffer[256];
    return "cannot " + what + " " + path + ": " + ::strerror_r(error, buffer, sizeof buffer);
}

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string temporaryOf(const std::string& target) {
    return target + "." + std::to_string(::getpid()) + ".tmp";
}

bool readLink(const std::string& path, std::string& text) {
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0) {
            return false;
        }
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            text = std::move(buffer);
            return true;
        }
        if (buffer.size() >= kMaxLinkText) {
            errno = ENAMETOOLONG;
            return false;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// The file a path names once its symbolic links are followed, and its
// facts when it exists. A dangling link names the file it points to.
struct Target {
    std::string path;
    bool exists = false;
    struct stat facts {};
};

bool resolve(const std::string& path, Target& target, std::string& error) {
    std::string p = path;
    for (int links = 0;; ++links) {
        struct stat facts {};
        if (::lstat(p.c_str(), &facts) != 0) {
            if (errno != ENOENT) {
                error = why("look up", p, errno);
                return false;
            }
            target = {p, false, {}};
            return true;
        }
        if (!S_ISLNK(facts.st_mode)) {
            target = {p, true, facts};
            return true;
        }
        std::string text;
        if (links == kMaxLinks) {
            error = why("follow the symbolic links of", path, ELOOP);
            return false;
        }
        if (!readLink(p, text)) {
            error = why("read the symbolic link", p, errno);
            return false;
        }
        if (!text.empty() && text.front() == '/') {
            p = std::move(text);
        } else {
            const std::string folder = folderOf(p);
            p = (folder == "/" ? "" : folder) + "/" + text;
        }
    }
}

// Whether this is the process's first open of target.
bool firstOpenOf(const std::string& target) {
    static std::mutex mutex;
    static std::set<std::string> opened;
    const std::lock_guard<std::mutex> lock(mutex);
    return opened.insert(target).second;
}

// Removes the temporary files of target that killed runs left behind:
// regular files "<name>.<digits>.tmp" beside it, last written more than
// kStaleTemporarySeconds ago. Best effort: what cannot be removed stays.
void removeStaleTemporaries(const std::string& target) {
    const std::string name = nameOf(target);
    DIR* dir = ::opendir(folderOf(target).c_str());
    if (dir == nullptr) {
        return;
    }
    const int fd = ::dirfd(dir);
    const std::time_t now = std::time(nullptr);
    // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread reads this stream
    while (const dirent* entry = ::readdir(dir)) {
        struct stat facts {};
        if (isTemporaryName(name, entry->d_name) &&
            ::fstatat(fd, entry->d_name, &facts, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(facts.st_mode) && now - facts.st_mtime > kStaleTemporarySeconds) {
            (void)::unlinkat(fd, entry->d_name, 0);
        }
    }
    (void)::closedir(dir);
}

} // namespace

void useBinaryStandardOutput() {}

AtomicTextFile::AtomicTextFile(std::string path) : path_(std::move(path)) {}

AtomicTextFile::~AtomicTextFile() {
    discard();
}

bool AtomicTextFile::open() {
    Target target;
    if (!resolve(path_, target, error_)) {
        failed_ = true;
        return false;
    }
    targetPath_ = target.path;
    if (firstOpenOf(targetPath_)) {
        removeStaleTemporaries(targetPath_);
    }
    tempPath_ = temporaryOf(targetPath_);
    int fd = -1;
    for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
        fd = ::open(tempPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // A file of the same name is left from an earlier run that had this
        // process ID and was killed: it is ours to remove.
        if (fd < 0 && (errno != EEXIST || attempt > 0 || ::unlink(tempPath_.c_str()) != 0)) {
            break;
        }
    }
    if (fd < 0) {
        error_ = why("create", tempPath_, errno);
        tempPath_.clear();
        failed_ = true;
        return false;
    }
    handle_ = fd;

    // The old file's mode, owner and group, or 0644 for a new one. The owner
    // is set first, as a change of owner clears the set-ID bits. Without the
    // right to give the file away (not root) the owner and group may already
    // be right; else the replace would lock its readers out, so it fails.
    mode_t mode = 0644;
    if (target.exists && S_ISREG(target.facts.st_mode)) {
        mode = target.facts.st_mode & 07777;
        const uid_t owner = target.facts.st_uid;
        const gid_t group = target.facts.st_gid;
        if (::fchown(fd, owner, group) != 0) {
            const int error = errno;
            struct stat facts {};
            if (::fstat(fd, &facts) != 0 || facts.st_uid != owner || facts.st_gid != group) {
                error_ = why("give " + tempPath_ + " the owner and group " + std::to_string(owner) +
                                 ":" + std::to_string(group) + " of",
                             targetPath_, error);
                failed_ = true;
                discard();
                return false;
            }
        }
    }
    if (::fchmod(fd, mode) != 0) {
        error_ = why("set the mode of", tempPath_, errno);
        failed_ = true;
        discard();
        return false;
    }
    return true;
}

bool AtomicTextFile::write(std::string_view bytes) {
    while (!failed_ && !bytes.empty()) {
        const ssize_t n = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error_ = why("write", tempPath_, n < 0 ? errno : EIO);
            failed_ = true;
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return !failed_;
}

bool AtomicTextFile::commit() {
    if (failed_) {
        discard();
        return false;
    }
    if (::fsync(static_cast<int>(handle_)) != 0) {
        error_ = why("flush", tempPath_, errno);
    } else {
        const int fd = static_cast<int>(std::exchange(handle_, -1));
        if (::close(fd) != 0) {
            error_ = why("close", tempPath_, errno);
        } else if (::rename(tempPath_.c_str(), targetPath_.c_str()) != 0) {
            error_ = why("replace", targetPath_, errno);
        } else {
            tempPath_.clear();
            return true;
        }
    }
    failed_ = true;
    discard();
    return false;
}

void AtomicTextFile::discard() {
    if (handle_ >= 0) {
        (void)::close(static_cast<int>(handle_));
        handle_ = -1;
    }
    if (!tempPath_.empty()) {
        (void)::unlink(tempPath_.c_str());
        tempPath_.clear();
    }
}

bool removeTextfile(const std::string& path, std::string& error) {
    Target target;
    if (!resolve(path, target, error)) {
        return false;
    }
    const std::string temp = temporaryOf(target.path);
    bool removed = true;
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
        error = why("remove", temp, errno);
        removed = false;
    }
    if (target.exists && ::unlink(target.path.c_str()) != 0 && errno != ENOENT) {
        error = why("remove", target.path, errno);
        removed = false;
    }
    return removed;
}
