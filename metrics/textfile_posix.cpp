// POSIX: a temporary file "PATH.PID.tmp" made with O_EXCL, fsync'd, then
// rename(2)d over PATH, and the folder fsync'd so the rename is on disk too.
#include "textfile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace {

std::string why(const std::string& what, const std::string& path, int error) {
    return "cannot " + what + " " + path + ": " + std::strerror(error);
}

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

void useBinaryStandardOutput() {}

AtomicTextFile::AtomicTextFile(std::string path) : path_(std::move(path)) {}

AtomicTextFile::~AtomicTextFile() {
    discard();
}

bool AtomicTextFile::open() {
    tempPath_ = path_ + "." + std::to_string(::getpid()) + ".tmp";
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::open(tempPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            handle_ = fd;
            return true;
        }
        // A file of the same name is left from an earlier run that had this
        // process ID and was killed: it is ours to remove.
        if (errno != EEXIST || attempt > 0 || ::unlink(tempPath_.c_str()) != 0) {
            break;
        }
    }
    error_ = why("create", tempPath_, errno);
    tempPath_.clear();
    failed_ = true;
    return false;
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
        } else if (::rename(tempPath_.c_str(), path_.c_str()) != 0) {
            error_ = why("replace", path_, errno);
        } else {
            tempPath_.clear();
            const std::string folder = folderOf(path_);
            const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dir >= 0) {
                (void)::fsync(dir); // the new file is complete whether or not this succeeds
                (void)::close(dir);
            }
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
