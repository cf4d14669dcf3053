// The web configuration on Windows, where the build has no TLS library and
// no YAML reader: the file is looked at only for its top-level keys. One
// that asks for TLS or basic authentication is refused; http_server_config
// is accepted and its headers are not applied.
#include "web_config.h"

#include <set>

namespace {

bool spaceOrTab(char c) {
    return c == ' ' || c == '\t';
}

} // namespace

bool parseWebConfig(const std::string& text, const std::string& baseDir, WebConfig& config,
                    std::string& error) {
    config = WebConfig();
    std::set<std::string> seen;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() || spaceOrTab(line[0]) || line[0] == '#' || line.rfind("---", 0) == 0) {
            continue;
        }
        std::size_t colon = line.find(':');
        if (colon == std::string::npos) {
            error = "line \"" + line + "\" is not a key of the web configuration";
            return false;
        }
        std::string key = line.substr(0, colon);
        while (!key.empty() && spaceOrTab(key.back())) {
            key.pop_back();
        }
        if (key.size() >= 2 && (key.front() == '"' || key.front() == '\'') &&
            key.back() == key.front()) {
            key = key.substr(1, key.size() - 2);
        }
        if (!seen.insert(key).second) {
            error = "key \"" + key + "\" given twice in the file";
            return false;
        }
        if (key == "tls_server_config" || key == "basic_auth_users" || key == "rate_limit") {
            error = key + ": TLS, basic authentication and rate limits are not available in "
                          "the Windows build; to serve the metrics with them, use "
                          "windows_exporter's own web configuration and its textfile "
                          "collector (--textfile)";
            return false;
        }
        if (key != "http_server_config") {
            error = "unknown key \"" + key + "\" in the file";
            return false;
        }
    }
    return checkWebConfig(config, baseDir, error);
}
