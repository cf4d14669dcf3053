/*
 * Turns text from a client or from the configuration into values the server can act on, and server
 * values into text for a reply. The functions share no state, so calls need no order. Header lists
 * are cut by moving a string_view forward item by item, without copying, and the small helpers for
 * trimming, Base64 and q values serve the public parsers. Malformed input comes back as nullopt,
 * false, an empty view or a q of 0 rather than as an exception.
 */
#include "serving_parts.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>

namespace {

// The result is a view into the same characters as s, so it lives only as long as they do. Text of
// nothing but spaces and tabs gives an empty view.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// The 6-bit value of a Base64 character, or -1 for any other, which decodeBase64 takes as failure.
// '=' gives -1 too, so padding must be handled before this is called.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

std::optional<std::string> decodeBase64(std::string_view in) {
    // Only padded input is accepted: each group of four characters gives up to three bytes. Empty
    // input passes and decodes to an empty string.
    if (in.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(in.size() / 4 * 3);
    for (std::size_t i = 0; i < in.size(); i += 4) {
        int v[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            char c = in[i + k];
            // '=' counts as padding only in the last two places of the last group. Once one is
            // seen, any other character fails, so "TQ=x" is refused. The else branch also stores
            // v[k], which the shifts below need.
            if (c == '=' && i + 4 == in.size() && k >= 2) {
                v[k] = 0;
                ++padding;
            } else if (padding > 0 || (v[k] = base64Value(c)) < 0) {
                return std::nullopt;
            }
        }
        // Four 6-bit values make one 24-bit number, read back as three bytes. "TWFu" gives 19, 22,
        // 5, 46 and so "Man"; "TQ==" has two paddings, so only the first byte, "M", is kept.
        unsigned n = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) |
                     unsigned(v[3]);
        out.push_back(static_cast<char>(n >> 16));
        if (padding < 2) {
            out.push_back(static_cast<char>((n >> 8) & 0xff));
        }
        if (padding < 1) {
            out.push_back(static_cast<char>(n & 0xff));
        }
    }
    return out;
}

} // namespace

bool equalNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The casts are needed because std::tolower is undefined for a negative char other than
        // EOF, and bytes above 127 are negative where char is signed.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

std::optional<ListenAddress> parseListenAddress(std::string_view text, std::string& error) {
    ListenAddress address;
    std::string_view portText;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        // The size test comes before text[close + 1], so a text ending in ']' is refused without
        // reading past its end. For "[::1]:9100", close is 4, the host is "::1" and the port text
        // starts at 6.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            error = "listen address \"" + std::string(text) + "\": expected [IPV6]:PORT";
            return std::nullopt;
        }
        address.host = std::string(text.substr(1, close - 1));
        if (address.host.empty()) {
            error = "listen address \"" + std::string(text) + "\": empty IPv6 address";
            return std::nullopt;
        }
        portText = text.substr(close + 2);
    } else {
        // The last colon splits host from port. A colon left in the host means an IPv6 address
        // without brackets: "::1" would otherwise read as host ":" and port 1.
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            error = "listen address \"" + std::string(text) + "\": expected HOST:PORT or :PORT";
            return std::nullopt;
        }
        address.host = std::string(text.substr(0, colon));
        if (address.host.find(':') != std::string::npos) {
            error = "listen address \"" + std::string(text) +
                    "\": an IPv6 address goes in brackets, [V6]:PORT";
            return std::nullopt;
        }
        portText = text.substr(colon + 1);
    }
    unsigned port = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // from_chars stops at the first character it can't use, so end must reach the end of the text:
    // "80x" fails here. Too large a number sets ec, and as port is unsigned a minus sign is no
    // match. The range is tested before the cast to unsigned short, which would turn 65536 into 0.
    if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
        port > 65535) {
        error = "listen address \"" + std::string(text) + "\": the port must be 0 to 65535";
        return std::nullopt;
    }
    address.port = static_cast<unsigned short>(port);
    return address;
}

bool acceptsGzip(std::string_view value) {
    while (!value.empty()) {
        auto comma = value.find(',');
        std::string_view item = value.substr(0, comma);
        // The rest of the list is stored before the item is looked at, so the continue below still
        // moves on. Without a comma the rest is empty and the loop ends.
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        auto semicolon = item.find(';');
        std::string_view coding = trim(item.substr(0, semicolon));
        if (!equalNoCase(coding, "gzip") && coding != "*") {
            continue;
        }
        bool zero = false;
        if (semicolon != std::string_view::npos) {
            std::string_view param = trim(item.substr(semicolon + 1));
            if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
                std::string_view q = trim(param.substr(2));
                // q=0, q=0., q=0.000: refused; anything else accepts.
                zero = !q.empty() && q[0] == '0' &&
                       q.find_first_not_of("0.", 0) == std::string_view::npos;
            }
        }
        return !zero;
    }
    return false;
}

namespace {

// The q of a media range's parameters ("version=1.0.0;q=0.5"): 1 without
// one, 0 for one that is no number from 0 to 1.
double qualityOf(std::string_view params) {
    while (!params.empty()) {
        const auto semicolon = params.find(';');
        const std::string_view param = trim(params.substr(0, semicolon));
        params =
            semicolon == std::string_view::npos ? std::string_view() : params.substr(semicolon + 1);
        // Parameters other than q are skipped, and the first q decides.
        if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') {
            continue;
        }
        const std::string_view q = trim(param.substr(2));
        if (q.empty() || (q[0] != '0' && q[0] != '1')) {
            return 0;
        }
        // "0", "1", "0.5", "0.125": at most three decimals (RFC 9110).
        int thousandths = (q[0] - '0') * 1000;
        // The weight of the next decimal: 100, 10, 1, then 0, so digits after the third add
        // nothing. "0.125" sums to 100 + 20 + 5 = 125 thousandths and returns 0.125.
        int scale = 100;
        for (std::size_t i = 2; i < q.size() && q[1] == '.'; ++i) {
            if (q[i] < '0' || q[i] > '9') {
                return 0;
            }
            thousandths += (q[i] - '0') * scale;
            scale /= 10;
        }
        return std::min(thousandths, 1000) / 1000.0;
    }
    return 1;
}

} // namespace

bool acceptsOpenMetrics(std::string_view value) {
    // Both start at 0, so a type that isn't listed counts as refused. The highest q wins where a
    // type is listed more than once.
    double openMetrics = 0;
    double text = 0;
    while (!value.empty()) {
        const auto comma = value.find(',');
        const std::string_view item = value.substr(0, comma);
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        const auto semicolon = item.find(';');
        const std::string_view type = trim(item.substr(0, semicolon));
        const double q =
            semicolon == std::string_view::npos ? 1 : qualityOf(item.substr(semicolon + 1));
        if (equalNoCase(type, "application/openmetrics-text")) {
            openMetrics = std::max(openMetrics, q);
        } else if (equalNoCase(type, "text/plain")) {
            text = std::max(text, q);
        }
    }
    return openMetrics > 0 && openMetrics >= text;
}

std::optional<BasicCredentials> parseBasicAuthorization(std::string_view value) {
    value = trim(value);
    auto space = value.find(' ');
    if (space == std::string_view::npos || !equalNoCase(value.substr(0, space), "basic")) {
        return std::nullopt;
    }
    auto decoded = decodeBase64(trim(value.substr(space + 1)));
    if (!decoded) {
        return std::nullopt;
    }
    // The first colon splits, so a password may hold colons: "a:b:c" is user "a" and password
    // "b:c". Either side may be empty.
    auto colon = decoded->find(':');
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

bool equalConstantTime(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    // Collects the differing bits of every pair of bytes. The loop has no early exit, as one would
    // let the time taken tell how many leading bytes match.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

// The result is a view into target, or the literal "/", so the caller must keep the target's text
// alive while using it.
std::string_view targetPath(std::string_view target) {
    if (!target.empty() && target.front() != '/') {
        std::string_view scheme;
        for (std::string_view s : {"http://", "https://"}) {
            if (target.size() >= s.size() && equalNoCase(target.substr(0, s.size()), s)) {
                scheme = s;
            }
        }
        if (scheme.empty()) {
            return {};
        }
        target.remove_prefix(scheme.size());
        auto slash = target.find_first_of("/?");
        if (slash == std::string_view::npos || target[slash] == '?') {
            return "/";
        }
        target.remove_prefix(slash);
    }
    return target.substr(0, target.find('?'));
}

bool isPlainPath(std::string_view path) {
    if (path.empty() || path.front() != '/') {
        return false;
    }
    // Bytes above 127 fail whether char is signed or not: they are then either negative, so below
    // ' ', or not below 127.
    return std::ranges::all_of(
        path, [](char c) { return c > ' ' && c < 127 && c != '?' && c != '#' && c != '%'; });
}

// Each source character is looked at once, so the '&' of an entity just written isn't escaped
// again. With both quotes covered, the result also fits inside a quoted attribute.
std::string htmlEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string httpDate(long long secondsSinceEpoch) {
    using namespace std::chrono;
    // Fixed English names, as an HTTP date must not follow the locale. kDays starts at Sunday to
    // match c_encoding(), where Sunday is 0; months count from 1, hence the - 1 below.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const sys_seconds at{seconds(secondsSinceEpoch)};
    // floor rounds towards the past, so the time of day is never negative: -1 gives 31 Dec 1969,
    // 23:59:59, where truncation would give the wrong day.
    const sys_days day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss<seconds> time{at - day};
    char text[40];
    (void)std::snprintf(
        text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[weekday(day).c_encoding()],
        unsigned(date.day()), kMonths[unsigned(date.month()) - 1], int(date.year()),
        int(time.hours().count()), int(time.minutes().count()), int(time.seconds().count()));
    return text;
}
