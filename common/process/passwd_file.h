// User names from a passwd file in the format of /etc/passwd, for a program
// that runs in a container with the node's root mounted (--path.rootfs):
// the container's own NSS knows the image's users, not the node's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// The name of uid in the text of a passwd file: the first field of the
// first line whose third field is uid in decimal. Comment lines, NIS
// compat lines ("+", "-") and lines without seven fields are skipped.
// Nothing when no line names uid, or its name is empty.
std::optional<std::string_view> passwdUserName(std::string_view passwd, std::uint32_t uid);

// Receives a message worth a warning in the log.
using PasswdWarn = std::function<void(const std::string& message)>;

// Where user names come from: the system's NSS (an empty root, the
// default), or PATH/etc/passwd; warn says why that file is not read (null:
// nowhere). Set once at start, before any lookup.
void setUserNamesRoot(std::string path, PasswdWarn warn = {});
const std::string& userNamesRoot();
const PasswdWarn& userNamesWarn();

// The largest passwd file read: a node's with a hundred thousand users fits.
inline constexpr std::uint64_t kPasswdMaxBytes = 8U << 20;

// What a look at a file's metadata tells: enough to see that it changed.
struct PasswdStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modifiedNanos = 0;
    bool regular = false;
    bool operator==(const PasswdStamp&) const = default;
};

// Why a passwd file of that stamp is not read; nothing when it is to be.
// Only a regular file (not a FIFO, a device such as /dev/zero, a
// directory) of at most kPasswdMaxBytes is read.
std::optional<std::string> passwdRefusal(const PasswdStamp& stamp);

// A passwd file read again only when it changes. Linux (passwd_file_linux.cpp).
class PasswdFile {
  public:
    PasswdFile(std::string path, PasswdWarn warn);

    struct Name {
        // Could not be told now (the file could not be opened or read for
        // want of descriptors or memory): ask again later.
        bool failed = false;
        // The account name; none when the file is missing, refused
        // (passwdRefusal, warned once per state of the file) or names no
        // such user.
        std::optional<std::string> account;
    };

    // The name of uid in the file as it is now: one stat() per call, the
    // file read again only when its device, inode, size or modification
    // time differ from the last read.
    Name name(std::uint32_t uid);

    // How often the file was read whole, for tests.
    std::size_t reads() const { return reads_; }

  private:
    // Looks at the file, reads it when it changed; false when that failed
    // for want of a resource.
    bool refresh();

    std::string path_;
    PasswdWarn warn_;
    std::optional<PasswdStamp> stamp_; // of the file as last looked at; none when missing
    std::string text_;                 // its text, when it was read
    std::map<std::uint32_t, std::optional<std::string>> names_; // asked since it was read
    std::size_t reads_ = 0;
};
