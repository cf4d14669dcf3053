// Where korvane-metrics' text goes: standard output in binary mode, or a
// file replaced atomically. The platform parts are in textfile_posix.cpp and
// textfile_windows.cpp; the naming of temporary files is in textfile.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Which file a path named when it was written: device and inode (POSIX),
// volume and file index (Windows).
struct FileStamp {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;

    bool operator==(const FileStamp&) const = default;
};

// Puts standard output in binary mode, so "\n" stays "\n" (Windows); no-op
// elsewhere.
void useBinaryStandardOutput();

// A file written beside its final path as "PATH.<pid>.tmp" and renamed over
// it once complete, so a reader sees the old file or the new one, never a
// part. Every failure leaves the old file as it was and removes the
// temporary file.
//
// POSIX: a symbolic link at the path is followed to its final target (a
// dangling one names the file to create), and the target is replaced in its
// own folder; a link loop fails. A new file gets mode 0644 whatever the
// umask; a replaced one keeps its mode, owner and group. Windows: the path
// is replaced as it is, with the folder's default permissions.
//
// Only a regular file or a missing name is ever replaced: a device node,
// FIFO, socket or folder at the target is refused and left as it is (as
// root, /dev/null replaced by a regular file breaks the host).
//
// The first open of a target in a process removes the writer's temporary
// files left in the target's folder by killed runs: regular files named
// "<target's name>.<digits>.tmp" last written more than ten minutes ago.
class AtomicTextFile {
  public:
    explicit AtomicTextFile(std::string path);
    ~AtomicTextFile(); // removes the temporary file unless committed
    AtomicTextFile(const AtomicTextFile&) = delete;
    AtomicTextFile& operator=(const AtomicTextFile&) = delete;

    // Creates the temporary file in the target's folder.
    bool open();
    // Appends bytes; after a failure further writes do nothing.
    bool write(std::string_view bytes);
    // Flushes the file to disk, closes it and renames it over the target.
    bool commit();

    // Why the last call failed, for a human.
    const std::string& error() const { return error_; }
    // Whether that failure lasts while the host stays as it is: the path's
    // folder is not a folder, or no regular file is at the path. Others (a
    // missing folder, a full disk, a permission) may pass.
    bool lasting() const { return lasting_; }
    // The file that commit put in place.
    const std::optional<FileStamp>& committed() const { return committed_; }

  private:
    void discard();

    std::string path_;
    std::string tempPath_;
    std::string targetPath_; // path_ with symbolic links followed (POSIX)
    std::string error_;
    std::intptr_t handle_ = -1; // a file descriptor, or a Windows HANDLE
    bool failed_ = false;
    bool lasting_ = false;
    std::optional<FileStamp> committed_;
};

// An advisory lock beside a textfile, "<target>.lock" (POSIX: flock(2), the
// target with its symbolic links followed; Windows: the path's lock file
// opened for writing by one handle only), held by one writer at a time, so
// that two runs never write one file in turn. The lock file holds the
// holder's process ID and goes when the lock is released.
class TextfileLock {
  public:
    enum class Result { Held, Busy, Failed };

    TextfileLock() = default;
    ~TextfileLock(); // releases the lock
    TextfileLock(const TextfileLock&) = delete;
    TextfileLock& operator=(const TextfileLock&) = delete;

    // Takes the lock of the textfile at path; Busy when another writer holds
    // it, Failed when it cannot be taken (error() says why, lasting() as for
    // AtomicTextFile: no lock file is made beside what is no regular file).
    Result acquire(const std::string& path);
    bool held() const { return handle_ != -1; }
    const std::string& error() const { return error_; }
    bool lasting() const { return lasting_; }

  private:
    std::string lockPath_;
    std::string error_;
    std::intptr_t handle_ = -1;
    bool lasting_ = false;
};

// Removes the file AtomicTextFile(path) writes, and this process's temporary
// file for it if there is one, so a program that stops serves no stale
// figures. For a symbolic link (POSIX) that is the link's final target; the
// link stays, dangling, and node_exporter skips it until the next write. On
// Windows the path itself is removed. Only a regular file is removed, and
// with onlyIf only the file it stamps: another's is Kept. A missing file is
// Removed; Failed with error set for a human.
enum class Removal { Removed, Kept, Failed };
Removal removeTextfile(const std::string& path, std::string& error,
                       const std::optional<FileStamp>& onlyIf = std::nullopt);

// Whether name is one of the writer's temporary files for a file named
// finalName: exactly "<finalName>.<digits>.tmp", as "korvane.prom.4711.tmp".
bool isTemporaryName(std::string_view finalName, std::string_view name);
bool isTemporaryName(std::wstring_view finalName, std::wstring_view name);

// How old a temporary file must be for the writer to take it as left by a
// killed run: no write takes this long.
inline constexpr long long kStaleTemporarySeconds = 10LL * 60;
