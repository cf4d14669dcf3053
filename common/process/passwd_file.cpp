/*
 * Finds a user's name in passwd text, keeps the process-wide root and warning callback for such
 * lookups, and tells from a file's metadata whether it may be read. passwdUserName returns a view
 * into the text it was given, so that text must outlive the result. The root and callback are
 * function-local statics, built empty at first use and replaced together by setUserNamesRoot.
 */
#include "passwd_file.h"

#include <charconv>

namespace {

std::string& root() {
    static std::string path;
    return path;
}

PasswdWarn& warner() {
    static PasswdWarn warn;
    return warn;
}

} // namespace

std::optional<std::string_view> passwdUserName(std::string_view passwd, std::uint32_t uid) {
    std::size_t at = 0;
    while (at < passwd.size()) {
        std::size_t end = passwd.find('\n', at);
        if (end == std::string_view::npos) {
            end = passwd.size();
        }
        std::string_view line = passwd.substr(at, end - at);
        at = end + 1;
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (line.empty() || line[0] == '#' || line[0] == '+' || line[0] == '-') {
            continue;
        }
        // name:password:uid:gid:gecos:home:shell
        std::string_view fields[7];
        std::size_t count = 0;
        for (std::size_t from = 0; count < 7; ++count) {
            const std::size_t colon = line.find(':', from);
            fields[count] = line.substr(from, colon - from);
            if (colon == std::string_view::npos) {
                ++count;
                break;
            }
            from = colon + 1;
        }
        // The seventh field ends at the next colon, so an eighth shows as a colon at or after its
        // start. The count is tested first because fields[6] points nowhere until it is filled.
        if (count != 7 ||
            line.find(':', fields[6].data() - line.data()) != std::string_view::npos) {
            continue;
        }
        std::uint32_t id = 0;
        const std::string_view number = fields[2];
        const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), id);
        // The whole field must be the number: "1000x" leaves a rest, and "4294967296" fails as out
        // of range.
        if (ec != std::errc() || ptr != number.data() + number.size() || number.empty() ||
            id != uid) {
            continue;
        }
        if (fields[0].empty()) {
            return std::nullopt;
        }
        return fields[0];
    }
    return std::nullopt;
}

void setUserNamesRoot(std::string path, PasswdWarn warn) {
    root() = std::move(path);
    warner() = std::move(warn);
}

const std::string& userNamesRoot() {
    return root();
}

const PasswdWarn& userNamesWarn() {
    return warner();
}

std::optional<std::string> passwdRefusal(const PasswdStamp& stamp) {
    if (!stamp.regular) {
        return "not a regular file";
    }
    if (stamp.size > kPasswdMaxBytes) {
        return "larger than " + std::to_string(kPasswdMaxBytes) + " bytes (" +
               std::to_string(stamp.size) + ")";
    }
    return std::nullopt;
}
