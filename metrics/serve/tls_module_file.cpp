/*
 * Works out the module's path from the program's own and judges owner and mode facts handed in by
 * the caller, touching no file itself.
 */
#include "tls_module_file.h"

#include <filesystem>

std::string tlsModulePath(const std::string& program) {
    const std::filesystem::path at =
        std::filesystem::path(program).parent_path() / ".." / "lib" / "korvane" / kTlsModuleName;
    // The ".." is folded as text, without following links: /opt/bin/prog leads to
    // /opt/lib/korvane/.
    return at.lexically_normal().string();
}

namespace {

constexpr unsigned kGroupWrite = 020;
constexpr unsigned kOtherWrite = 002;

std::string ownerRefusal(const FileFacts& facts, unsigned self, const char* what) {
    if (facts.owner != 0 && facts.owner != self) {
        return std::string(what) + " is owned by user " + std::to_string(facts.owner) +
               ", neither root nor the running user";
    }
    if ((facts.mode & (kGroupWrite | kOtherWrite)) != 0) {
        // Mode 0775 names the group; 0777 has both bits and names others.
        return std::string(what) + " is writable by " +
               ((facts.mode & kOtherWrite) != 0 ? "others" : "its group");
    }
    return "";
}

} // namespace

std::string tlsModuleRefusal(const FileFacts& file, const FileFacts& folder, unsigned self) {
    if (!folder.regular) {
        return "its folder is not a folder";
    }
    if (!file.regular) {
        return "not a regular file";
    }
    // The folder counts too: whoever can write to it can replace the file.
    std::string refusal = ownerRefusal(folder, self, "its folder");
    return refusal.empty() ? ownerRefusal(file, self, "the file") : refusal;
}
