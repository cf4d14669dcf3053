// The web configuration read with yaml-cpp: every key of the exporter
// toolkit's format known, every value of its type, a key given twice and
// anything else refused.
#include "web_config.h"

#include <yaml-cpp/yaml.h>

#include <initializer_list>
#include <set>
#include <string_view>

namespace {

struct Refused {
    std::string reason;
};

std::string joined(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view part : parts) {
        out += part;
    }
    return out;
}

void onlyKeys(const YAML::Node& map, const std::string& where,
              std::initializer_list<const char*> known) {
    if (!map.IsMap()) {
        throw Refused{where + " must be a mapping"};
    }
    std::set<std::string> seen;
    for (const auto& item : map) {
        if (!item.first.IsScalar()) {
            throw Refused{where + ": a key must be a string"};
        }
        std::string key = item.first.Scalar();
        if (!seen.insert(key).second) {
            throw Refused{joined({"key \"", key, "\" given twice in ", where})};
        }
        bool found = false;
        for (const char* k : known) {
            found = found || key == k;
        }
        if (!found) {
            std::string message = "unknown key \"";
            message += key;
            message += "\" in ";
            message += where;
            throw Refused{message};
        }
    }
}

std::string scalar(const YAML::Node& node, const std::string& where) {
    if (!node || node.IsNull()) {
        return {};
    }
    if (!node.IsScalar()) {
        throw Refused{where + " must be a string"};
    }
    return node.Scalar();
}

// A map of its own (headers, users) given a key twice.
void noDuplicates(const YAML::Node& map, const std::string& where) {
    std::set<std::string> seen;
    for (const auto& item : map) {
        if (item.first.IsScalar() && !seen.insert(item.first.Scalar()).second) {
            throw Refused{"key \"" + item.first.Scalar() + "\" given twice in " + where};
        }
    }
}

std::vector<std::string> strings(const YAML::Node& node, const std::string& where) {
    std::vector<std::string> out;
    if (!node || node.IsNull()) {
        return out;
    }
    if (!node.IsSequence()) {
        throw Refused{where + " must be a list of strings"};
    }
    for (const auto& item : node) {
        out.push_back(scalar(item, where));
    }
    return out;
}

int tlsVersion(const YAML::Node& node, const std::string& key, int otherwise) {
    const std::string text = scalar(node, "tls_server_config: " + key);
    if (text.empty()) {
        return otherwise;
    }
    if (text == "TLS12") {
        return 12;
    }
    if (text == "TLS13") {
        return 13;
    }
    if (text == "TLS10" || text == "TLS11") {
        throw Refused{"tls_server_config: " + key + " " + text +
                      ": TLS before 1.2 is not served (OpenSSL's security level refuses it)"};
    }
    throw Refused{"tls_server_config: " + key + " must be TLS10, TLS11, TLS12 or TLS13, not \"" +
                  text + "\""};
}

bool boolean(const YAML::Node& node, const std::string& where) {
    bool value = false;
    if (!node.IsScalar() || !YAML::convert<bool>::decode(node, value)) {
        throw Refused{where + " must be true or false"};
    }
    return value;
}

ClientAuth clientAuth(const std::string& text) {
    if (text.empty() || text == "NoClientCert") {
        return ClientAuth::None;
    }
    if (text == "RequestClientCert") {
        return ClientAuth::Request;
    }
    if (text == "RequireAnyClientCert") {
        return ClientAuth::RequireAny;
    }
    if (text == "VerifyClientCertIfGiven") {
        return ClientAuth::VerifyIfGiven;
    }
    if (text == "RequireAndVerifyClientCert") {
        return ClientAuth::RequireAndVerify;
    }
    throw Refused{"tls_server_config: unknown client_auth_type \"" + text + "\""};
}

void readTls(const YAML::Node& node, WebConfig& config) {
    TlsConfig tls;
    if (!node.IsNull()) {
        const std::string w = "tls_server_config: ";
        onlyKeys(node, "tls_server_config",
                 {"cert_file", "key_file", "client_ca_file", "cert", "key", "client_ca",
                  "client_auth_type", "client_allowed_sans", "min_version", "max_version",
                  "cipher_suites", "prefer_server_cipher_suites", "curve_preferences"});
        tls.certFile = scalar(node["cert_file"], w + "cert_file");
        tls.keyFile = scalar(node["key_file"], w + "key_file");
        tls.clientCaFile = scalar(node["client_ca_file"], w + "client_ca_file");
        tls.cert = scalar(node["cert"], w + "cert");
        tls.key = scalar(node["key"], w + "key");
        tls.clientCa = scalar(node["client_ca"], w + "client_ca");
        tls.clientAuth = clientAuth(scalar(node["client_auth_type"], w + "client_auth_type"));
        tls.clientAllowedSans = strings(node["client_allowed_sans"], w + "client_allowed_sans");
        tls.minVersion = tlsVersion(node["min_version"], "min_version", 12);
        tls.maxVersion = tlsVersion(node["max_version"], "max_version", 13);
        for (const std::string& name : strings(node["cipher_suites"], w + "cipher_suites")) {
            auto openssl = opensslCipher(name);
            if (!openssl) {
                throw Refused{joined(
                    {w, "cipher_suites: \"", name, "\" is not one of Go's secure cipher suites"})};
            }
            if (!openssl->empty()) {
                tls.cipherSuites.push_back(*openssl);
            }
        }
        if (node["prefer_server_cipher_suites"]) {
            tls.preferServerCipherSuites =
                boolean(node["prefer_server_cipher_suites"], w + "prefer_server_cipher_suites");
        }
        for (const std::string& name :
             strings(node["curve_preferences"], w + "curve_preferences")) {
            auto openssl = opensslCurve(name);
            if (!openssl) {
                throw Refused{joined({w, "curve_preferences: \"", name,
                                      "\" is not one this build offers (CurveP256, CurveP384, "
                                      "CurveP521, X25519)"})};
            }
            tls.curves.push_back(*openssl);
        }
    }
    config.tls = tls;
}

void readRateLimit(const YAML::Node& node, WebConfig& config) {
    if (node.IsNull()) {
        return;
    }
    onlyKeys(node, "rate_limit", {"interval", "burst"});
    const std::string interval = scalar(node["interval"], "rate_limit: interval");
    if (!interval.empty()) {
        auto parsed = parseGoDuration(interval);
        if (!parsed) {
            throw Refused{"rate_limit: interval \"" + interval +
                          "\" is not a duration (1s, 500ms, 1m30s)"};
        }
        config.rateLimit.interval = *parsed;
    }
    if (node["burst"] && !node["burst"].IsNull()) {
        long long burst = 0;
        if (!node["burst"].IsScalar() || !YAML::convert<long long>::decode(node["burst"], burst)) {
            throw Refused{"rate_limit: burst must be a whole number"};
        }
        config.rateLimit.burst = burst;
    }
}

void readHttp(const YAML::Node& node, WebConfig& config) {
    if (node.IsNull()) {
        return;
    }
    onlyKeys(node, "http_server_config", {"http2", "headers"});
    // HTTP/2 is not served; either value is accepted, as the toolkit's
    // files carry it.
    if (node["http2"]) {
        boolean(node["http2"], "http_server_config: http2");
    }
    const YAML::Node headers = node["headers"];
    if (!headers || headers.IsNull()) {
        return;
    }
    if (!headers.IsMap()) {
        throw Refused{"http_server_config: headers must be a mapping"};
    }
    noDuplicates(headers, "http_server_config: headers");
    for (const auto& item : headers) {
        config.headers.emplace_back(scalar(item.first, "http_server_config: headers"),
                                    scalar(item.second, "http_server_config: headers"));
    }
}

void readUsers(const YAML::Node& node, WebConfig& config) {
    if (node.IsNull()) {
        return;
    }
    if (!node.IsMap()) {
        throw Refused{"basic_auth_users must be a mapping of user to bcrypt hash"};
    }
    noDuplicates(node, "basic_auth_users");
    for (const auto& item : node) {
        config.basicAuthUsers[scalar(item.first, "basic_auth_users")] =
            scalar(item.second, "basic_auth_users");
    }
}

} // namespace

bool parseWebConfig(const std::string& text, const std::string& baseDir, WebConfig& config,
                    std::string& error) {
    config = WebConfig();
    try {
        YAML::Node root = YAML::Load(text);
        if (root.IsNull()) {
            return true; // an empty file: plain HTTP, no users
        }
        onlyKeys(root, "the file",
                 {"tls_server_config", "http_server_config", "basic_auth_users", "rate_limit"});
        if (root["tls_server_config"]) {
            readTls(root["tls_server_config"], config);
        }
        if (root["http_server_config"]) {
            readHttp(root["http_server_config"], config);
        }
        if (root["basic_auth_users"]) {
            readUsers(root["basic_auth_users"], config);
        }
        if (root["rate_limit"]) {
            readRateLimit(root["rate_limit"], config);
        }
    } catch (const Refused& refused) {
        error = refused.reason;
        return false;
    } catch (const YAML::Exception& e) {
        error = "invalid YAML: " + e.msg + " (line " + std::to_string(e.mark.line + 1) + ")";
        return false;
    }
    return checkWebConfig(config, baseDir, error);
}
