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
    if (!tls.cert.empty() && !tls.certFile.empty()) {
        error = "tls_server_config: cert and cert_file are both set; give one";
        return false;
    }
    if (!tls.key.empty() && !tls.keyFile.empty()) {
        error = "tls_server_config: key and key_file are both set; give one";
        return false;
    }
    if (!tls.clientCa.empty() && !tls.clientCaFile.empty()) {
        error = "tls_server_config: client_ca and client_ca_file are both set; give one";
        return false;
    }
    const bool cert = !tls.certFile.empty() || !tls.cert.empty();
    const bool key = !tls.keyFile.empty() || !tls.key.empty();
    if (!cert && !key) {
        error = "tls_server_config needs cert_file and key_file (or cert and key)";
        return false;
    }
    if (!cert) {
        error = "tls_server_config: key_file is set but cert_file is missing";
        return false;
    }
    if (!key) {
        error = "tls_server_config: cert_file is set but key_file is missing";
        return false;
    }
    if (tls.maxVersion < tls.minVersion) {
        error = "tls_server_config: max_version is below min_version";
        return false;
    }
    if (!tls.clientAllowedSans.empty() && tls.clientAuth != ClientAuth::RequireAny &&
        tls.clientAuth != ClientAuth::RequireAndVerify) {
        error = "tls_server_config: client_allowed_sans needs client_auth_type "
                "RequireAnyClientCert or RequireAndVerifyClientCert";
        return false;
    }
    const bool hasCa = !tls.clientCaFile.empty() || !tls.clientCa.empty();
    bool verifies = tls.clientAuth == ClientAuth::VerifyIfGiven ||
                    tls.clientAuth == ClientAuth::RequireAndVerify;
    if (verifies && !hasCa) {
        error = "tls_server_config: client_auth_type verifies client certificates but "
                "client_ca_file is missing";
        return false;
    }
    if (hasCa && tls.clientAuth == ClientAuth::None) {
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
    if (config.rateLimit.interval.count() < 0 || config.rateLimit.burst < 0) {
        error = "rate_limit: interval and burst must not be negative";
        return false;
    }
    if (config.rateLimit.interval.count() > 0 && config.rateLimit.burst == 0) {
        error = "rate_limit: an interval needs a burst of at least 1";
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

std::string reloadWouldDrop(const WebConfig& inUse, const WebConfig& next) {
    const auto setsNothing = [](const WebConfig& c) {
        return !c.tls && c.headers.empty() && c.basicAuthUsers.empty() &&
               c.rateLimit.interval.count() == 0;
    };
    std::vector<std::string> dropped;
    if (!inUse.basicAuthUsers.empty() && next.basicAuthUsers.empty()) {
        dropped.emplace_back("basic authentication");
    }
    if (inUse.tls && !next.tls) {
        dropped.emplace_back("TLS");
    }
    const bool blank = setsNothing(next);
    if (blank && !inUse.headers.empty()) {
        dropped.emplace_back("the headers");
    }
    if (blank && inUse.rateLimit.interval.count() > 0) {
        dropped.emplace_back("the rate limit");
    }
    if (dropped.empty()) {
        return "";
    }
    std::string list;
    for (std::size_t i = 0; i < dropped.size(); ++i) {
        list += (i == 0 ? "" : i + 1 == dropped.size() ? " and " : ", ") + dropped[i];
    }
    return std::string(blank ? "the file sets nothing: " : "") + "it would drop " + list;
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

std::optional<std::chrono::nanoseconds> parseGoDuration(std::string_view text) {
    if (text == "0") {
        return std::chrono::nanoseconds(0);
    }
    struct Unit {
        std::string_view name;
        double nanoseconds;
    };
    static constexpr Unit kUnits[] = {{"ns", 1},  {"us", 1e3}, {"µs", 1e3},  {"ms", 1e6},
                                      {"s", 1e9}, {"m", 60e9}, {"h", 3600e9}};
    if (text.empty()) {
        return std::nullopt;
    }
    double total = 0;
    while (!text.empty()) {
        std::size_t digits = 0;
        while (digits < text.size() &&
               ((text[digits] >= '0' && text[digits] <= '9') || text[digits] == '.')) {
            ++digits;
        }
        if (digits == 0) {
            return std::nullopt;
        }
        double number = 0;
        try {
            number = std::stod(std::string(text.substr(0, digits)));
        } catch (...) {
            return std::nullopt;
        }
        text.remove_prefix(digits);
        const Unit* found = nullptr;
        for (const Unit& unit : kUnits) {
            // The longest unit that matches: "ms" before "m".
            if (text.starts_with(unit.name) &&
                (found == nullptr || unit.name.size() > found->name.size())) {
                found = &unit;
            }
        }
        if (found == nullptr) {
            return std::nullopt;
        }
        text.remove_prefix(found->name.size());
        total += number * found->nanoseconds;
    }
    if (total > 9.2e18) {
        return std::nullopt;
    }
    return std::chrono::nanoseconds(static_cast<long long>(total));
}

std::optional<std::string> opensslCipher(std::string_view goName) {
    static constexpr std::pair<std::string_view, std::string_view> kSuites[] = {
        {"TLS_RSA_WITH_AES_128_CBC_SHA", "AES128-SHA"},
        {"TLS_RSA_WITH_AES_256_CBC_SHA", "AES256-SHA"},
        {"TLS_RSA_WITH_AES_128_GCM_SHA256", "AES128-GCM-SHA256"},
        {"TLS_RSA_WITH_AES_256_GCM_SHA384", "AES256-GCM-SHA384"},
        {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA-AES128-SHA"},
        {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA-AES256-SHA"},
        {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES128-SHA"},
        {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA-AES256-SHA"},
        {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
        {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
        {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
        {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
        {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"},
        {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305"},
        {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305"},
        {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305", "ECDHE-RSA-CHACHA20-POLY1305"},
        {"TLS_AES_128_GCM_SHA256", ""},
        {"TLS_AES_256_GCM_SHA384", ""},
        {"TLS_CHACHA20_POLY1305_SHA256", ""},
    };
    for (const auto& [go, openssl] : kSuites) {
        if (go == goName) {
            return std::string(openssl);
        }
    }
    return std::nullopt;
}

std::optional<std::string> opensslCurve(std::string_view goName) {
    static constexpr std::pair<std::string_view, std::string_view> kCurves[] = {
        {"CurveP256", "P-256"},
        {"CurveP384", "P-384"},
        {"CurveP521", "P-521"},
        {"X25519", "X25519"}};
    for (const auto& [go, openssl] : kCurves) {
        if (go == goName) {
            return std::string(openssl);
        }
    }
    return std::nullopt;
}
