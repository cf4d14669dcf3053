// The web configuration file (--web.config.file), in the format of the
// Prometheus exporter toolkit: TLS, extra response headers and basic
// authentication users. Any fault refuses the start; while running, the
// listener reads it again when it or its files change.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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
    std::string cert; // inline PEM (cert, key, client_ca), in place of the files
    std::string key;
    std::string clientCa;
    ClientAuth clientAuth = ClientAuth::None;
    int minVersion = 12; // TLS 1.x: 12 or 13
    int maxVersion = 13;
    std::vector<std::string> cipherSuites; // OpenSSL's names, for TLS 1.2; empty: its defaults
    bool preferServerCipherSuites = true;
    std::vector<std::string> curves;            // OpenSSL's group names; empty: its defaults
    std::vector<std::string> clientAllowedSans; // empty: any verified client
};

// rate_limit: a token bucket of burst requests, one more every interval;
// past it, 429. An interval of 0: no limit.
struct RateLimit {
    std::chrono::nanoseconds interval{0};
    long long burst = 0;
};

struct WebConfig {
    std::optional<TlsConfig> tls;
    std::vector<std::pair<std::string, std::string>> headers; // added to every response
    std::map<std::string, std::string> basicAuthUsers;        // user -> bcrypt hash
    RateLimit rateLimit;
};

// A Go duration ("1m30s", "500ms", "0"); nullopt for anything else.
std::optional<std::chrono::nanoseconds> parseGoDuration(std::string_view text);

// OpenSSL's name of one of Go's cipher suites (tls.CipherSuites()), "" for
// a TLS 1.3 suite (which Go does not let a configuration choose either);
// nullopt for a name Go's list does not have.
std::optional<std::string> opensslCipher(std::string_view goName);

// OpenSSL's group name of a Go curve (CurveP256, CurveP384, CurveP521,
// X25519); nullopt for another.
std::optional<std::string> opensslCurve(std::string_view goName);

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

// What applying next in place of inUse would take away that a reload must
// not, as a phrase for the warning ("it would drop basic authentication");
// "" when next may be applied. Refused: every user gone (authentication
// off), TLS gone, and a file that sets nothing (emptied, or caught half
// written) in place of one that set something. Changed passwords, users
// added or some removed, headers, the rate limit and certificates reload.
std::string reloadWouldDrop(const WebConfig& inUse, const WebConfig& next);

// What a change to the configuration file or to the files it names (the
// certificate, key and client CA) changes: their times and sizes.
std::string webConfigStamp(const std::string& path, const WebConfig& config);
