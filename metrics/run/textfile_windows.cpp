// Windows: a temporary file "PATH.PID.tmp", flushed with FlushFileBuffers,
// then moved over PATH with MoveFileExW. A reader such as windows_exporter
// holding the old file open makes the replace fail with "access denied" or a
// sharing violation for a moment: it is retried a few times, briefly. The
// new file takes the folder's inherited permissions; POSIX modes and owners
// have no counterpart here. A symbolic link at PATH is replaced by the file.
// A device (NUL, CON, COM1, "\\.\..."), a pipe or a folder at PATH is
// refused and left as it is.
#include "textfile.h"

#include "text.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>

#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace {

constexpr int kReplaceTries = 10;
constexpr DWORD kReplacePauseMs = 50;

// Paths come from the UTF-16 command line, handed on as UTF-8 (main_windows.cpp).
std::wstring widen(const std::string& text) {
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) {
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    }
    return wide;
}

std::string why(const std::string& what, const std::string& path, DWORD error) {
    std::string text = "cannot " + what + " " + path + ": ";
    wchar_t* message = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::wstring_view w(message != nullptr ? message : L"", n);
    while (!w.empty() &&
           (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ' || w.back() == L'.')) {
        w.remove_suffix(1);
    }
    appendUtf8(text, w);
    if (message != nullptr) {
        LocalFree(message);
    }
    return text + " (error " + std::to_string(error) + ")";
}

// Why a file beside target cannot be created: its folder named when that
// is what is missing, else the error of what was tried.
std::string whyNotCreated(const std::string& what, const std::string& file,
                          const std::string& target, DWORD error) {
    if (error == ERROR_PATH_NOT_FOUND) {
        const std::size_t slash = target.find_last_of("\\/");
        const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash);
        return "cannot write " + target + ": the folder " + folder + " does not exist";
    }
    return why(what, file, error);
}

HANDLE asHandle(std::intptr_t h) {
    return reinterpret_cast<HANDLE>(h); // NOLINT(performance-no-int-to-ptr): held as an integer
}

std::string temporaryOf(const std::string& path) {
    return path + "." + std::to_string(GetCurrentProcessId()) + ".tmp";
}

bool isBusy(DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
}

bool isMissing(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Whether error means that a folder of the path is no folder: that lasts.
bool isLasting(DWORD error) {
    return error == ERROR_DIRECTORY || error == ERROR_INVALID_NAME;
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether the path's last name is one of the DOS devices (NUL, CON, PRN,
// AUX, COM0-9, LPT0-9, also with an extension), or the path is in the
// device namespace ("\\.\", "\\?\GLOBALROOT").
bool isDevicePath(const std::string& path) {
    if (path.rfind("\\\\.\\", 0) == 0 || path.rfind("//./", 0) == 0) {
        return true;
    }
    const std::size_t cut = path.find_last_of("\\/:");
    std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    name = name.substr(0, name.find('.'));
    while (!name.empty() && (name.back() == ' ')) {
        name.pop_back();
    }
    for (char& c : name) {
        c = lower(c);
    }
    if (name == "nul" || name == "con" || name == "prn" || name == "aux" || name == "conin$" ||
        name == "conout$") {
        return true;
    }
    return name.size() == 4 && (name.rfind("com", 0) == 0 || name.rfind("lpt", 0) == 0) &&
           name[3] >= '0' && name[3] <= '9';
}

// Whether a folder on the way to path is a file (Windows answers "path not
// found" for it as for a folder that is missing): that lasts.
bool fileOnTheWay(const std::string& path) {
    std::wstring wide = widen(path);
    for (;;) {
        const std::size_t cut = wide.find_last_of(L"\\/");
        if (cut == std::wstring::npos || cut == 0) {
            return false;
        }
        wide.resize(cut);
        if (!wide.empty() && wide.back() == L':') {
            return false; // a drive's root
        }
        const DWORD attributes = GetFileAttributesW(wide.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            return (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
        }
    }
}

struct PathFacts {
    bool exists = false;
    bool regular = false;
    const char* kind = "";
    FileStamp stamp;
};

// What is at path, without following a link at it; false with error set
// when it cannot be told.
bool lookUp(const std::string& path, PathFacts& facts, std::string& error, bool& lasting) {
    facts = {};
    if (isDevicePath(path)) {
        facts = {true, false, "a device", {}};
        return true;
    }
    const HANDLE h =
        CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD failure = GetLastError();
        if (failure == ERROR_PATH_NOT_FOUND && fileOnTheWay(path)) {
            lasting = true;
            error = why("look up", path, ERROR_DIRECTORY);
            return false;
        }
        if (isMissing(failure)) {
            return true; // a missing folder is created or not by the time of a later write
        }
        lasting = isLasting(failure);
        error = why("look up", path, failure);
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const DWORD type = GetFileType(h);
    const bool known = GetFileInformationByHandle(h, &info) != 0;
    (void)CloseHandle(h);
    facts.exists = true;
    if (type != FILE_TYPE_DISK) {
        facts.kind = type == FILE_TYPE_PIPE ? "a pipe" : "a device";
    } else if (!known) {
        facts.kind = "no file that can be looked up";
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        facts.kind = "a folder";
    } else {
        facts.regular = true;
        facts.stamp = {info.dwVolumeSerialNumber,
                       (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) |
                           info.nFileIndexLow};
    }
    return true;
}

std::string notRegular(const std::string& path, const char* kind) {
    return path + ": it is " + kind + ", not a regular file (left as it is)";
}

// Whether this is the process's first open of path.
bool firstOpenOf(const std::string& path) {
    static std::mutex mutex;
    static std::set<std::string> opened;
    const std::lock_guard<std::mutex> lock(mutex);
    return opened.insert(path).second;
}

// Removes the temporary files of path that killed runs left behind: files
// "<name>.<digits>.tmp" beside it (no folders, no links), last written more
// than kStaleTemporarySeconds ago. Best effort: what cannot be removed stays.
void removeStaleTemporaries(const std::string& path) {
    const std::wstring wide = widen(path);
    const std::size_t cut = wide.find_last_of(L"\\/:");
    const std::wstring folder = cut == std::wstring::npos ? L"" : wide.substr(0, cut + 1);
    const std::wstring name = cut == std::wstring::npos ? wide : wide.substr(cut + 1);
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((folder + L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    FILETIME nowTime;
    GetSystemTimeAsFileTime(&nowTime);
    const auto ticks = [](const FILETIME& t) {
        return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    const unsigned long long now = ticks(nowTime);
    const unsigned long long stale = kStaleTemporarySeconds * 10000000ULL; // 100 ns ticks
    do {
        const unsigned long long written = ticks(found.ftLastWriteTime);
        if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ==
                0 &&
            isTemporaryName(std::wstring_view(name), std::wstring_view(found.cFileName)) &&
            now > written && now - written > stale) {
            (void)DeleteFileW((folder + found.cFileName).c_str());
        }
    } while (FindNextFileW(search, &found) != 0);
    (void)FindClose(search);
}

} // namespace

void useBinaryStandardOutput() {
    (void)_setmode(_fileno(stdout), _O_BINARY);
}

AtomicTextFile::AtomicTextFile(std::string path) : path_(std::move(path)) {}

AtomicTextFile::~AtomicTextFile() {
    discard();
}

bool AtomicTextFile::open() {
    PathFacts facts;
    if (!lookUp(path_, facts, error_, lasting_)) {
        failed_ = true;
        return false;
    }
    if (facts.exists && !facts.regular) {
        error_ = "cannot replace " + notRegular(path_, facts.kind);
        lasting_ = true;
        failed_ = true;
        return false;
    }
    targetPath_ = path_;
    if (firstOpenOf(path_)) {
        removeStaleTemporaries(path_);
    }
    tempPath_ = temporaryOf(path_);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const HANDLE h = CreateFileW(widen(tempPath_).c_str(), GENERIC_WRITE, 0, nullptr,
                                     CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            handle_ = reinterpret_cast<std::intptr_t>(h);
            return true;
        }
        // Left from an earlier run that had this process ID and was killed.
        if (GetLastError() != ERROR_FILE_EXISTS || attempt > 0 ||
            DeleteFileW(widen(tempPath_).c_str()) == 0) {
            break;
        }
    }
    const DWORD failure = GetLastError();
    lasting_ = isLasting(failure);
    error_ = whyNotCreated("create", tempPath_, path_, failure);
    tempPath_.clear();
    failed_ = true;
    return false;
}

bool AtomicTextFile::write(std::string_view bytes) {
    while (!failed_ && !bytes.empty()) {
        const DWORD chunk =
            bytes.size() > (1U << 30) ? (1U << 30) : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (WriteFile(asHandle(handle_), bytes.data(), chunk, &written, nullptr) == 0 ||
            written == 0) {
            error_ = why("write", tempPath_, GetLastError());
            failed_ = true;
            break;
        }
        bytes.remove_prefix(written);
    }
    return !failed_;
}

bool AtomicTextFile::commit() {
    if (failed_) {
        discard();
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (FlushFileBuffers(asHandle(handle_)) == 0) {
        error_ = why("flush", tempPath_, GetLastError());
    } else if (GetFileInformationByHandle(asHandle(handle_), &info) == 0) {
        error_ = why("look up", tempPath_, GetLastError());
    } else if (CloseHandle(asHandle(std::exchange(handle_, -1))) == 0) {
        error_ = why("close", tempPath_, GetLastError());
    } else {
        const std::wstring from = widen(tempPath_);
        const std::wstring to = widen(path_);
        DWORD error = ERROR_SUCCESS;
        for (int attempt = 0; attempt < kReplaceTries; ++attempt) {
            if (attempt > 0) {
                Sleep(kReplacePauseMs);
            }
            if (MoveFileExW(from.c_str(), to.c_str(),
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0) {
                tempPath_.clear();
                committed_ = FileStamp{info.dwVolumeSerialNumber,
                                       (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) |
                                           info.nFileIndexLow};
                return true;
            }
            error = GetLastError();
            if (!isBusy(error)) {
                break;
            }
        }
        error_ = why("replace", path_, error);
    }
    failed_ = true;
    discard();
    return false;
}

void AtomicTextFile::discard() {
    if (handle_ != -1) {
        (void)CloseHandle(asHandle(handle_));
        handle_ = -1;
    }
    if (!tempPath_.empty()) {
        (void)DeleteFileW(widen(tempPath_).c_str());
        tempPath_.clear();
    }
}

Removal removeTextfile(const std::string& path, std::string& error,
                       const std::optional<FileStamp>& onlyIf) {
    Removal removal = Removal::Removed;
    const std::string temp = temporaryOf(path);
    PathFacts facts;
    bool lasting = false;
    if (lookUp(temp, facts, error, lasting) && facts.regular &&
        DeleteFileW(widen(temp).c_str()) == 0) {
        const DWORD failure = GetLastError();
        if (!isMissing(failure)) {
            error = why("remove", temp, failure);
            removal = Removal::Failed;
        }
    }
    if (!lookUp(path, facts, error, lasting)) {
        return Removal::Failed;
    }
    if (!facts.exists) {
        return removal;
    }
    if (!facts.regular) {
        error = "cannot remove " + notRegular(path, facts.kind);
        return Removal::Failed;
    }
    if (onlyIf && facts.stamp != *onlyIf) {
        return removal == Removal::Failed ? removal : Removal::Kept;
    }
    // A reader holding the file open refuses the removal for a moment, as
    // it does the replace.
    const std::wstring wide = widen(path);
    for (int attempt = 0; attempt < kReplaceTries; ++attempt) {
        if (attempt > 0) {
            Sleep(kReplacePauseMs);
        }
        if (DeleteFileW(wide.c_str()) != 0) {
            return removal;
        }
        const DWORD failure = GetLastError();
        if (isMissing(failure)) {
            return removal;
        }
        if (!isBusy(failure) || attempt + 1 == kReplaceTries) {
            error = why("remove", path, failure);
            break;
        }
    }
    return Removal::Failed;
}

TextfileLock::~TextfileLock() {
    if (handle_ != -1) {
        (void)CloseHandle(asHandle(handle_)); // deletes the lock file
    }
}

TextfileLock::Result TextfileLock::acquire(const std::string& path) {
    if (handle_ != -1) {
        return Result::Held;
    }
    lasting_ = false;
    PathFacts facts;
    if (!lookUp(path, facts, error_, lasting_)) {
        return Result::Failed;
    }
    if (facts.exists && !facts.regular) {
        error_ = "cannot replace " + notRegular(path, facts.kind);
        lasting_ = true;
        return Result::Failed;
    }
    lockPath_ = path + ".lock";
    // Readers may look at the process ID inside; no second writer opens it,
    // and it goes with the last handle.
    const HANDLE h = CreateFileW(widen(lockPath_).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                 FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD failure = GetLastError();
        if (failure == ERROR_SHARING_VIOLATION) {
            error_ = "cannot write " + path + ": another writer holds its lock " + lockPath_;
            return Result::Busy;
        }
        lasting_ = isLasting(failure);
        error_ = whyNotCreated("create the lock", lockPath_, path, failure);
        return Result::Failed;
    }
    const std::string pid = std::to_string(GetCurrentProcessId()) + "\n";
    DWORD written = 0;
    (void)SetEndOfFile(h);
    (void)WriteFile(h, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
    handle_ = reinterpret_cast<std::intptr_t>(h);
    return Result::Held;
}
