// Where korvane-metrics' text goes: standard output in binary mode, or a
// file replaced atomically. The platform parts are in textfile_posix.cpp and
// textfile_windows.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Puts standard output in binary mode, so "\n" stays "\n" (Windows); no-op
// elsewhere.
void useBinaryStandardOutput();

// A file written beside its final path and renamed over it once complete, so
// a reader sees the old file or the new one, never a part. Every failure
// leaves the old file as it was and removes the temporary file.
class AtomicTextFile {
  public:
    explicit AtomicTextFile(std::string path);
    ~AtomicTextFile(); // removes the temporary file unless committed
    AtomicTextFile(const AtomicTextFile&) = delete;
    AtomicTextFile& operator=(const AtomicTextFile&) = delete;

    // Creates the temporary file in the path's folder.
    bool open();
    // Appends bytes; after a failure further writes do nothing.
    bool write(std::string_view bytes);
    // Flushes the file to disk, closes it and renames it over the path.
    bool commit();

    // Why the last call failed, for a human.
    const std::string& error() const { return error_; }

  private:
    void discard();

    std::string path_;
    std::string tempPath_;
    std::string error_;
    std::intptr_t handle_ = -1; // a file descriptor, or a Windows HANDLE
    bool failed_ = false;
};
