// The listener's pure parts: listen addresses, Accept-Encoding, Accept and
// the Authorization header, read from text alone so every platform tests them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// One listen address: HOST:PORT, [V6]:PORT, or :PORT for every address.
struct ListenAddress {
    std::string host; // without brackets; empty for every address
    unsigned short port = 0;
};

// The address, or nullopt with the reason in error.
std::optional<ListenAddress> parseListenAddress(std::string_view text, std::string& error);

// Whether an Accept-Encoding value accepts gzip (gzip or *, with q above 0).
bool acceptsGzip(std::string_view value);

// Whether an Accept value asks for OpenMetrics: an
// application/openmetrics-text range with q above 0 and at least that of
// every text/plain range.
bool acceptsOpenMetrics(std::string_view value);

struct BasicCredentials {
    std::string user;
    std::string password;
};

// The user and password of an "Authorization: Basic ..." value; nullopt for
// another scheme or a malformed value.
std::optional<BasicCredentials> parseBasicAuthorization(std::string_view value);

// Whether two strings are equal but for the case of ASCII letters.
bool equalNoCase(std::string_view a, std::string_view b);

// Whether two strings are equal, in a time that depends on their lengths
// alone.
bool equalConstantTime(std::string_view a, std::string_view b);

// The path of a request target: origin form ("/p?q") or absolute form
// ("http://host/p?q"); empty for any other form.
std::string_view targetPath(std::string_view target);

// Whether a telemetry path is a plain absolute path: "/" then printable
// ASCII without spaces, '?', '#' or '%'.
bool isPlainPath(std::string_view path);

// Text for HTML, with &, <, >, " and ' escaped.
std::string htmlEscape(std::string_view text);

// An HTTP date, "Sun, 06 Nov 1994 08:49:37 GMT", of a time in seconds
// since 1970.
std::string httpDate(long long secondsSinceEpoch);
