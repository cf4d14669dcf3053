// The web configuration file (--web.config.file), in the format of the
// Prometheus exporter toolkit: TLS, extra response headers and basic
// authentication users. Any fault refuses the start; while running, the
// listener reads it again when it or its files change.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

enum class ClientAuth {
    None,             // NoClientCert
    Request,          // RequestClientCert: asked for, never checked
    RequireAny,       // RequireAnyClientCert: required, never checked
    VerifyIfGiven,    // VerifyClientCertIfGiven
    RequireAndVerify, // RequireAndVerifyClientCert
};

struct TlsConfig {
    std::string certFile; // paths as written, or joined to the file's folder
    std::string keyFile;
    std::string clientCaFile;
    ClientAuth clientAuth = ClientAuth::None;
    bool tls13Only = false; // min_version: TLS13
};

struct WebConfig {
    std::optional<TlsConfig> tls;
    std::vector<std::pair<std::string, std::string>> headers; // added to every response
    std::map<std::string, std::string> basicAuthUsers;        // user -> bcrypt hash
};

// Parses and checks the file's text; the relative paths in it are joined
// to baseDir. False with a one-line reason in error.
bool parseWebConfig(const std::string& text, const std::string& baseDir, WebConfig& config,
                    std::string& error);

// Reads the file and parses it as above, relative paths joined to the
// file's own folder.
bool readWebConfig(const std::string& path, WebConfig& config, std::string& error);

// Whether a bcrypt hash is well formed: $2a$, $2b$ or $2y$, a cost of 04
// to 31, 53 characters of salt and hash.
bool isBcryptHash(const std::string& hash);

// The checks shared by every platform's parser, after it filled config.
bool checkWebConfig(WebConfig& config, const std::string& baseDir, std::string& error);

// What a change to the configuration file or to the files it names (the
// certificate, key and client CA) changes: their times and sizes.
std::string webConfigStamp(const std::string& path, const WebConfig& config);
