#include "kubelet_folders.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>

namespace {

// The error's text as strerror gives it, through glibc's strerror_r (the
// GNU form, which returns the text), safe in any thread.
std::string errorText(int error) {
    char buffer[256];
    return ::strerror_r(error, buffer, sizeof buffer);
}

} // namespace

std::optional<std::vector<std::string>> listFolder(const std::string& path, std::size_t most,
                                                   std::string& error) {
    DIR* folder = opendir(path.c_str());
    if (folder == nullptr) {
        error = errorText(errno);
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (names.size() < most) {
        errno = 0;
        const dirent* entry = readdir(folder); // NOLINT(concurrency-mt-unsafe): a stream of its own
        if (entry == nullptr) {
            break;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    const int failed = errno;
    closedir(folder);
    if (failed != 0) {
        error = errorText(failed);
        return std::nullopt;
    }
    return names;
}
