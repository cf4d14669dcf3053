// The TLS module, loaded on the first TLS configuration and kept for the
// rest of the run (its contexts and sessions are its code). Only the file at
// the one path fixed relative to the program is taken, and only once its
// owner and mode pass (tls_module_file.h); it is then loaded through the
// descriptor it was checked on, so what is loaded is what was checked.
#include "session.h"
#include "tls.h"
#include "tls_module.h"
#include "tls_module_file.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <system_error>

namespace {

struct Found {
    const TlsModule* module = nullptr;
    std::string error; // why there is none
};

std::string reason(int error) {
    return std::generic_category().message(error);
}

FileFacts factsOf(const struct stat& s, bool folder) {
    return {folder ? S_ISDIR(s.st_mode) : S_ISREG(s.st_mode), static_cast<unsigned>(s.st_uid),
            static_cast<unsigned>(s.st_mode & 07777)};
}

// The module's table, or why there is none (without the path).
const TlsModule* open(const std::string& path, std::string& error) {
    const std::filesystem::path at(path);
    const int folder = ::open(at.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        error = reason(errno);
        return nullptr;
    }
    const int fd = ::openat(folder, at.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    const int openError = errno;
    struct stat folderStat {};
    const bool folderSeen = ::fstat(folder, &folderStat) == 0;
    ::close(folder);
    if (fd < 0) {
        error = openError == ELOOP ? "a symbolic link" : reason(openError);
        return nullptr;
    }
    struct stat fileStat {};
    if (!folderSeen || ::fstat(fd, &fileStat) != 0) {
        error = reason(errno);
        ::close(fd);
        return nullptr;
    }
    error = tlsModuleRefusal(factsOf(fileStat, false), factsOf(folderStat, true),
                             static_cast<unsigned>(::geteuid()));
    if (!error.empty()) {
        ::close(fd);
        return nullptr;
    }
    const std::string byDescriptor = "/proc/self/fd/" + std::to_string(fd);
    void* handle = ::dlopen(byDescriptor.c_str(), RTLD_NOW | RTLD_LOCAL);
    ::close(fd);
    if (handle == nullptr) {
        // Loaded once, under the static's guard: no other dlerror between.
        const char* why = ::dlerror(); // NOLINT(concurrency-mt-unsafe)
        error = why != nullptr ? why : "cannot be loaded";
        return nullptr;
    }
    using Entry = const TlsModule* (*)();
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, kTlsModuleEntry));
    const TlsModule* module = entry != nullptr ? entry() : nullptr;
    if (module == nullptr || module->version != kTlsModuleVersion ||
        module->size != sizeof(TlsModule)) {
        error = "not the TLS module of this build of the program";
        return nullptr;
    }
    return module;
}

Found find() {
    Found found;
    char program[PATH_MAX] = {};
    const ssize_t n = ::readlink("/proc/self/exe", program, sizeof program - 1);
    if (n <= 0) {
        found.error = "cannot find the TLS module: /proc/self/exe: " + reason(errno);
        return found;
    }
    const std::string path = tlsModulePath(std::string(program, static_cast<std::size_t>(n)));
    found.module = open(path, found.error);
    if (found.module == nullptr) {
        found.error = "cannot load the TLS module " + path + ": " + found.error;
    }
    return found;
}

const Found& module() {
    static const Found found = find();
    return found;
}

} // namespace

std::shared_ptr<TlsContext> makeTlsContext(const TlsConfig& config, std::string& error) {
    const Found& found = module();
    if (found.module == nullptr) {
        error = found.error;
        return nullptr;
    }
    return found.module->makeContext(config, error);
}

void startTlsSession(ServerState& state, boost::asio::ip::tcp::socket socket,
                     const std::shared_ptr<TlsContext>& tls) {
    // A context exists only where the module was loaded.
    module().module->startSession(state, std::move(socket), tls);
}
