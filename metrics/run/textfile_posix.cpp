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
#include <sys/file.h>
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

// Whether error means that a folder of the path is no folder: that lasts.
bool lastingErrno(int error) {
    return error == ENOTDIR;
}

// What a file that is no regular file is, for a human.
const char* kindOf(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "no regular file";
}

std::string notRegular(const std::string& path, mode_t mode) {
    return std::string(path) + ": it is " + kindOf(mode) + ", not a regular file (left as it is)";
}

FileStamp stampOf(const struct stat& facts) {
    return {static_cast<std::uint64_t>(facts.st_dev), static_cast<std::uint64_t>(facts.st_ino)};
}

// Removes path when it is a regular file (or nothing); false with errno set
// otherwise.
bool unlinkRegular(const std::string& path) {
    struct stat facts {};
    if (::lstat(path.c_str(), &facts) != 0) {
        return errno == ENOENT;
    }
    if (!S_ISREG(facts.st_mode)) {
        errno = EPERM;
        return false;
    }
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Why a file beside target cannot be created: its folder named when that
// is what is missing, else the error of what was tried.
std::string whyNotCreated(const std::string& what, const std::string& file,
                          const std::string& target, int error) {
    if (error == ENOENT) {
        return "cannot write " + target + ": the folder " + folderOf(target) + " does not exist";
    }
    return why(what, file, error);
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

// The process ID written in a lock file, "" when there is none.
std::string holderOf(int fd) {
    std::string holder(32, '\0');
    const ssize_t n = ::pread(fd, holder.data(), holder.size(), 0);
    holder.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!holder.empty() && (holder.back() < '0' || holder.back() > '9')) {
        holder.pop_back();
    }
    return holder;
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
        lasting_ = lastingErrno(errno);
        failed_ = true;
        return false;
    }
    if (target.exists && !S_ISREG(target.facts.st_mode)) {
        error_ = "cannot replace " + notRegular(target.path, target.facts.st_mode);
        lasting_ = true;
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
        if (fd < 0 && (errno != EEXIST || attempt > 0 || !unlinkRegular(tempPath_))) {
            break;
        }
    }
    if (fd < 0) {
        lasting_ = lastingErrno(errno);
        error_ = whyNotCreated("create", tempPath_, target.path, errno);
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
    struct stat facts {};
    if (::fsync(static_cast<int>(handle_)) != 0) {
        error_ = why("flush", tempPath_, errno);
    } else if (::fstat(static_cast<int>(handle_), &facts) != 0) {
        error_ = why("look up", tempPath_, errno);
    } else {
        const int fd = static_cast<int>(std::exchange(handle_, -1));
        if (::close(fd) != 0) {
            error_ = why("close", tempPath_, errno);
        } else if (::rename(tempPath_.c_str(), targetPath_.c_str()) != 0) {
            lasting_ = errno == EISDIR || errno == ENOTDIR;
            error_ = why("replace", targetPath_, errno);
        } else {
            tempPath_.clear();
            committed_ = stampOf(facts);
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

Removal removeTextfile(const std::string& path, std::string& error,
                       const std::optional<FileStamp>& onlyIf) {
    Target target;
    if (!resolve(path, target, error)) {
        return Removal::Failed;
    }
    const std::string temp = temporaryOf(target.path);
    Removal removal = Removal::Removed;
    if (!unlinkRegular(temp)) {
        error = why("remove", temp, errno);
        removal = Removal::Failed;
    }
    if (!target.exists) {
        return removal;
    }
    if (!S_ISREG(target.facts.st_mode)) {
        error = "cannot remove " + notRegular(target.path, target.facts.st_mode);
        return Removal::Failed;
    }
    if (onlyIf && stampOf(target.facts) != *onlyIf) {
        return removal == Removal::Failed ? removal : Removal::Kept;
    }
    if (::unlink(target.path.c_str()) != 0 && errno != ENOENT) {
        error = why("remove", target.path, errno);
        return Removal::Failed;
    }
    return removal;
}

TextfileLock::~TextfileLock() {
    if (handle_ != -1) {
        // Unlinked while still held: a writer that opened this file before
        // finds, once it has the lock, that the path names another file now,
        // and opens that one again.
        (void)::unlink(lockPath_.c_str());
        (void)::close(static_cast<int>(handle_));
    }
}

TextfileLock::Result TextfileLock::acquire(const std::string& path) {
    if (handle_ != -1) {
        return Result::Held;
    }
    lasting_ = false;
    Target target;
    if (!resolve(path, target, error_)) {
        lasting_ = lastingErrno(errno);
        return Result::Failed;
    }
    if (target.exists && !S_ISREG(target.facts.st_mode)) {
        error_ = "cannot replace " + notRegular(target.path, target.facts.st_mode);
        lasting_ = true;
        return Result::Failed;
    }
    lockPath_ = target.path + ".lock";
    // A few rounds at most: each one lost means another writer removed the
    // lock file in between.
    for (int round = 0; round < 8; ++round) {
        const int fd =
            ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
        if (fd < 0) {
            lasting_ = lastingErrno(errno);
            error_ = whyNotCreated("create the lock", lockPath_, target.path, errno);
            return Result::Failed;
        }
        struct stat facts {};
        if (::fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode)) {
            const int error = errno;
            (void)::close(fd);
            error_ = S_ISREG(facts.st_mode) ? why("look up the lock", lockPath_, error)
                                            : "cannot lock " + notRegular(lockPath_, facts.st_mode);
            lasting_ = !S_ISREG(facts.st_mode);
            return Result::Failed;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            const std::string holder = holderOf(fd);
            (void)::close(fd);
            if (error != EWOULDBLOCK) {
                error_ = why("lock", lockPath_, error);
                return Result::Failed;
            }
            error_ = "cannot write " + target.path + ": another writer holds its lock " +
                     lockPath_ + (holder.empty() ? "" : " (process " + holder + ")");
            return Result::Busy;
        }
        struct stat now {};
        if (::lstat(lockPath_.c_str(), &now) != 0 || now.st_dev != facts.st_dev ||
            now.st_ino != facts.st_ino) {
            (void)::close(fd);
            continue;
        }
        // The process ID is for a human who finds the lock: best effort.
        const std::string pid = std::to_string(::getpid()) + "\n";
        [[maybe_unused]] const bool noted =
            ::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.data(), pid.size(), 0) >= 0;
        handle_ = fd;
        return Result::Held;
    }
    error_ = "cannot lock " + lockPath_ + ": it keeps being replaced";
    return Result::Failed;
}
