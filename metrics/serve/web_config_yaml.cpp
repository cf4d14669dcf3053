// The web configuration read with yaml-cpp: every key known, every value of
// its type, anything else refused.
#include "web_config.h"

#include <yaml-cpp/yaml.h>

#include <initializer_list>

namespace {

struct Refused {
    std::string reason;
};

void onlyKeys(const YAML::Node& map, const std::string& where,
              std::initializer_list<const char*> known) {
    if (!map.IsMap()) {
        throw Refused{where + " must be a mapping"};
    }
    for (const auto& item : map) {
        if (!item.first.IsScalar()) {
            throw Refused{where + ": a key must be a string"};
        }
        std::string key = item.first.Scalar();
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
        onlyKeys(node, "tls_server_config",
                 {"cert_file", "key_file", "client_ca_file", "client_auth_type", "min_version"});
        tls.certFile = scalar(node["cert_file"], "tls_server_config: cert_file");
        tls.keyFile = scalar(node["key_file"], "tls_server_config: key_file");
        tls.clientCaFile = scalar(node["client_ca_file"], "tls_server_config: client_ca_file");
        tls.clientAuth =
            clientAuth(scalar(node["client_auth_type"], "tls_server_config: client_auth_type"));
        std::string minVersion = scalar(node["min_version"], "tls_server_config: min_version");
        if (minVersion == "TLS13") {
            tls.tls13Only = true;
        } else if (!minVersion.empty() && minVersion != "TLS12") {
            throw Refused{"tls_server_config: min_version must be TLS12 or TLS13, not \"" +
                          minVersion + "\""};
        }
    }
    config.tls = tls;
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
        onlyKeys(root, "the file", {"tls_server_config", "http_server_config", "basic_auth_users"});
        if (root["tls_server_config"]) {
            readTls(root["tls_server_config"], config);
        }
        if (root["http_server_config"]) {
            readHttp(root["http_server_config"], config);
        }
        if (root["basic_auth_users"]) {
            readUsers(root["basic_auth_users"], config);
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
