// The passwd file of --path.rootfs, looked at with stat() and read with
// open(O_NONBLOCK) and fstat(): a FIFO put in its place does not block the
// open, and what is read is the file whose type and size were checked.
#include "passwd_file.h"
#include "process_facts_parse.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

PasswdStamp stampOf(const struct stat& s) {
    PasswdStamp stamp;
    stamp.device = static_cast<std::uint64_t>(s.st_dev);
    stamp.inode = static_cast<std::uint64_t>(s.st_ino);
    stamp.size = s.st_size > 0 ? static_cast<std::uint64_t>(s.st_size) : 0;
    stamp.modifiedNanos =
        static_cast<std::int64_t>(s.st_mtim.tv_sec) * 1'000'000'000 + s.st_mtim.tv_nsec;
    stamp.regular = S_ISREG(s.st_mode);
    return stamp;
}

} // namespace

PasswdFile::PasswdFile(std::string path, PasswdWarn warn)
    : path_(std::move(path)), warn_(std::move(warn)) {}

PasswdFile::Name PasswdFile::name(std::uint32_t uid) {
    if (!refresh()) {
        return Name{true, std::nullopt};
    }
    const auto known = names_.find(uid);
    if (known != names_.end()) {
        return Name{false, known->second};
    }
    std::optional<std::string> found;
    if (const auto account = passwdUserName(text_, uid)) {
        found = std::string(*account);
    }
    return Name{false, names_.emplace(uid, std::move(found)).first->second};
}

bool PasswdFile::refresh() {
    struct stat now {};
    if (stat(path_.c_str(), &now) != 0) {
        const int error = errno;
        stamp_.reset();
        text_.clear();
        names_.clear();
        return !transientError(error); // missing: users by number
    }
    if (stamp_ == stampOf(now)) {
        return true;
    }
    text_.clear();
    names_.clear();
    const auto refused = [this](const PasswdStamp& stamp, const std::string& why) {
        stamp_ = stamp;
        if (warn_) {
            warn_("user names: " + path_ + " is not read: " + why + "; users are shown by number");
        }
        return true;
    };
    if (const auto why = passwdRefusal(stampOf(now))) {
        return refused(stampOf(now), *why);
    }
    // Until read whole, no stamp: a failed read is tried again next time.
    stamp_.reset();
    const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return !transientError(errno); // gone since the stat: users by number
    }
    struct stat opened {};
    if (fstat(fd, &opened) != 0) {
        const int error = errno;
        close(fd);
        return !transientError(error);
    }
    // The file opened may not be the one looked at: its own stamp decides.
    const PasswdStamp stamp = stampOf(opened);
    if (const auto why = passwdRefusal(stamp)) {
        close(fd);
        return refused(stamp, *why);
    }
    // Read to its end, whatever fstat said: one byte past the bound tells a
    // file that grew meanwhile.
    text_.resize(static_cast<std::size_t>(std::min(stamp.size + 1, kPasswdMaxBytes + 1)));
    std::size_t got = 0;
    int error = 0;
    while (true) {
        if (got == text_.size()) {
            if (got > kPasswdMaxBytes) {
                break;
            }
            text_.resize(std::min(2 * got, static_cast<std::size_t>(kPasswdMaxBytes) + 1));
        }
        const ssize_t n = read(fd, text_.data() + got, text_.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = errno;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    if (error != 0) {
        text_.clear();
        return !transientError(error); // an I/O error: users by number, tried again next time
    }
    ++reads_;
    if (got > kPasswdMaxBytes) {
        text_.clear();
        return refused(stamp, "larger than " + std::to_string(kPasswdMaxBytes) + " bytes");
    }
    text_.resize(got);
    stamp_ = stamp;
    return true;
}
