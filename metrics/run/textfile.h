// Where korvane-metrics' text goes: standard output in binary mode, or a
// file replaced atomically. The platform parts are in textfile_posix.cpp and
// textfile_windows.cpp; the naming of temporary files is in textfile.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

  private:
    void discard();

    std::string path_;
    std::string tempPath_;
    std::string targetPath_; // path_ with symbolic links followed (POSIX)
    std::string error_;
    std::intptr_t handle_ = -1; // a file descriptor, or a Windows HANDLE
    bool failed_ = false;
};

// Removes the file AtomicTextFile(path) writes, and this process's temporary
// file for it if there is one, so a program that stops serves no stale
// figures. For a symbolic link (POSIX) that is the link's final target; the
// link stays, dangling, and node_exporter skips it until the next write. On
// Windows the path itself is removed. A missing file is no failure; false
// with error set for a human otherwise.
bool removeTextfile(const std::string& path, std::string& error);

// Whether name is one of the writer's temporary files for a file named
// finalName: exactly "<finalName>.<digits>.tmp", as "korvane.prom.4711.tmp".
bool isTemporaryName(std::string_view finalName, std::string_view name);
bool isTemporaryName(std::wstring_view finalName, std::wstring_view name);

// How old a temporary file must be for the writer to take it as left by a
// killed run: no write takes this long.
inline constexpr long long kStaleTemporarySeconds = 10LL * 60;
