#include "web_config.h"

#include "serving_parts.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

std::string joinDir(const std::string& baseDir, const std::string& path) {
    if (path.empty() || baseDir.empty() || path.front() == '/' || path.front() == '\\' ||
        (path.size() > 1 && path[1] == ':')) {
        return path;
    }
    return baseDir + "/" + path;
}

} // namespace

bool isBcryptHash(const std::string& hash) {
    if (hash.size() != 60 || hash[0] != '$' || hash[1] != '2' ||
        (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') || hash[3] != '$' || hash[6] != '$') {
        return false;
    }
    if (hash[4] < '0' || hash[4] > '3' || hash[5] < '0' || hash[5] > '9') {
        return false;
    }
    int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
    if (cost < 4 || cost > 31) {
        return false;
    }
    for (std::size_t i = 7; i < hash.size(); ++i) {
        char c = hash[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '/';
        if (!ok) {
            return false;
        }
    }
    return true;
}

namespace {

bool checkTls(TlsConfig& tls, const std::string& baseDir, std::string& error) {
    if (tls.certFile.empty() && tls.keyFile.empty()) {
        error = "tls_server_config needs cert_file and key_file";
        return false;
    }
    if (tls.certFile.empty()) {
        error = "tls_server_config: key_file is set but cert_file is missing";
        return false;
    }
    if (tls.keyFile.empty()) {
        error = "tls_server_config: cert_file is set but key_file is missing";
        return false;
    }
    bool verifies = tls.clientAuth == ClientAuth::VerifyIfGiven ||
                    tls.clientAuth == ClientAuth::RequireAndVerify;
    if (verifies && tls.clientCaFile.empty()) {
        error = "tls_server_config: client_auth_type verifies client certificates but "
                "client_ca_file is missing";
        return false;
    }
    if (!tls.clientCaFile.empty() && tls.clientAuth == ClientAuth::None) {
        error = "tls_server_config: client_ca_file is set but client_auth_type is "
                "NoClientCert";
        return false;
    }
    tls.certFile = joinDir(baseDir, tls.certFile);
    tls.keyFile = joinDir(baseDir, tls.keyFile);
    tls.clientCaFile = joinDir(baseDir, tls.clientCaFile);
    return true;
}

bool checkBasicAuthUsers(const WebConfig& config, std::string& error) {
    for (const auto& [user, hash] : config.basicAuthUsers) {
        if (user.empty() || user.find(':') != std::string::npos) {
            error = "basic_auth_users: a user name must be non-empty and have no ':'";
            return false;
        }
        if (!isBcryptHash(hash)) {
            error = "basic_auth_users: the hash of user \"" + user + "\" is not a bcrypt hash";
            return false;
        }
    }
    return true;
}

// Headers the listener sets itself, by the answer's framing and content: one
// from the configuration would break them (both a length and chunks, a
// plain answer labelled gzip, a keep-alive decision overridden).
bool isFramingHeader(const std::string& name) {
    constexpr std::string_view kOwn[] = {"content-length",   "transfer-encoding", "connection",
                                         "content-encoding", "content-type",      "vary"};
    return std::ranges::any_of(kOwn,
                               [&name](std::string_view own) { return equalNoCase(name, own); });
}

bool checkHeaders(const WebConfig& config, std::string& error) {
    for (const auto& [name, value] : config.headers) {
        if (isFramingHeader(name)) {
            error = "http_server_config: headers: \"" + name + "\" is set by the listener itself";
            return false;
        }
        bool ok = !name.empty();
        for (char c : name) {
            ok = ok && c > ' ' && c < 127 && c != ':';
        }
        for (char c : value) {
            ok = ok && c != '\r' && c != '\n';
        }
        if (!ok) {
            error = "http_server_config: headers: \"" + name + "\" is not a valid header";
            return false;
        }
    }
    return true;
}

} // namespace

bool checkWebConfig(WebConfig& config, const std::string& baseDir, std::string& error) {
    if (config.tls && !checkTls(*config.tls, baseDir, error)) {
        return false;
    }
    return checkBasicAuthUsers(config, error) && checkHeaders(config, error);
}

bool readWebConfig(const std::string& path, WebConfig& config, std::string& error) {
    // A folder opens as a stream that reads as empty: an empty configuration,
    // served in the clear. Only a regular file is read.
    std::error_code ec;
    const bool regular = std::filesystem::is_regular_file(path, ec);
    std::ifstream in;
    std::ostringstream text;
    if (regular) {
        in.open(path, std::ios::binary);
    }
    if (in) {
        text << in.rdbuf();
    }
    if (!regular || !in || in.bad() || in.peek() != std::ifstream::traits_type::eof()) {
        error = "cannot read the web configuration file " + path;
        return false;
    }
    auto slash = path.find_last_of("/\\");
    std::string baseDir = slash == std::string::npos ? std::string() : path.substr(0, slash);
    if (!parseWebConfig(text.str(), baseDir, config, error)) {
        error = "web configuration file " + path + ": " + error;
        return false;
    }
    return true;
}

std::string webConfigStamp(const std::string& path, const WebConfig& config) {
    std::string stamp;
    auto add = [&stamp](const std::string& file) {
        std::error_code ec;
        const auto time = std::filesystem::last_write_time(file, ec);
        const auto size = ec ? 0 : std::filesystem::file_size(file, ec);
        stamp += file + '\0' +
                 (ec ? std::string("-") : std::to_string(time.time_since_epoch().count())) + ' ' +
                 std::to_string(size) + '\0';
    };
    add(path);
    if (config.tls) {
        for (const std::string* file :
             {&config.tls->certFile, &config.tls->keyFile, &config.tls->clientCaFile}) {
            if (!file->empty()) {
                add(*file);
            }
        }
    }
    return stamp;
}
