#include "kubelet_folders.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>

std::optional<std::vector<std::string>> listFolder(const std::string& path, std::size_t most,
                                                   std::string& error) {
    DIR* folder = opendir(path.c_str());
    if (folder == nullptr) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (names.size() < most) {
        errno = 0;
        const dirent* entry = readdir(folder);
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
        error = std::strerror(failed);
        return std::nullopt;
    }
    return names;
}
