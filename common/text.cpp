#include "text.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void appendCodePoint(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool isSurrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDFFF;
}

void appendWideCodePoint(std::wstring& out, char32_t c) {
    if constexpr (sizeof(wchar_t) == 2) {
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
            return;
        }
    }
    out.push_back(static_cast<wchar_t>(c));
}

// The length of the well-formed UTF-8 sequence that starts with the byte at
// p, at least 0x80, of `left` bytes there; 0 when there is none. The lead
// byte fixes the length and the allowed range of the second byte (no
// overlongs, no surrogates, nothing past U+10FFFF).
std::size_t wellFormedLength(const unsigned char* p, std::size_t left) {
    const unsigned char b = p[0];
    std::size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        lo = b == 0xE0 ? 0xA0 : 0x80;
        hi = b == 0xED ? 0x9F : 0xBF;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        lo = b == 0xF0 ? 0x90 : 0x80;
        hi = b == 0xF4 ? 0x8F : 0xBF;
    }
    if (len == 0 || left < len || p[1] < lo || p[1] > hi) {
        return 0;
    }
    for (std::size_t k = 2; k < len; ++k) {
        if ((p[k] & 0xC0) != 0x80) {
            return 0;
        }
    }
    return len;
}

} // namespace

std::string_view boundedText(const char* buffer, std::size_t size) {
    const void* nul = std::memchr(buffer, '\0', size);
    return {buffer, nul != nullptr
                        ? static_cast<std::size_t>(static_cast<const char*>(nul) - buffer)
                        : size};
}

void appendUtf8(std::string& out, std::wstring_view w) {
    for (std::size_t i = 0; i < w.size(); ++i) {
        auto c = static_cast<char32_t>(w[i]);
        if constexpr (sizeof(wchar_t) == 2) {
            c &= 0xFFFF;
            if (c >= 0xD800 && c <= 0xDBFF && i + 1 < w.size()) {
                auto low = static_cast<char32_t>(w[i + 1]) & 0xFFFF;
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                    ++i;
                }
            }
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c)); // the common case, kept short
            continue;
        }
        if (isSurrogate(c) || c > 0x10FFFF) {
            c = kReplacement;
        }
        appendCodePoint(out, c);
    }
}

std::wstring decodeUtf8(std::string_view bytes) {
    std::wstring out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            out.push_back(static_cast<wchar_t>(b));
            ++i;
            continue;
        }
        const std::size_t len = wellFormedLength(p + i, n - i);
        if (len == 0) {
            out.push_back(static_cast<wchar_t>(kReplacement));
            ++i;
            continue;
        }
        char32_t c = b & (0xFF >> (len + 1));
        for (std::size_t k = 1; k < len; ++k) {
            c = (c << 6) | (p[i + k] & 0x3F);
        }
        appendWideCodePoint(out, c);
        i += len;
    }
    return out;
}

void appendUtf16(std::wstring& out, const unsigned char* units, std::size_t count) {
    auto unit = [units](std::size_t k) {
        return static_cast<char32_t>(units[2 * k] | (units[2 * k + 1] << 8));
    };
    for (std::size_t i = 0; i < count; ++i) {
        char32_t c = unit(i);
        if constexpr (sizeof(wchar_t) == 2) {
            out.push_back(static_cast<wchar_t>(c)); // same encoding: copy as is
        } else {
            if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count) {
                const char32_t low = unit(i + 1);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                    ++i;
                }
            }
            out.push_back(static_cast<wchar_t>(isSurrogate(c) ? kReplacement : c));
        }
    }
}

void sanitizeName(std::string& text, std::size_t from, bool wideRecord) {
    // In a record the name follows the delimiter's '#', so a '~' first in the
    // name counts as coming after a '#'.
    char previous = wideRecord ? '#' : '\0';
    std::size_t to = from;
    const std::size_t size = text.size();
    for (std::size_t i = from; i < size;) {
        const char c = text[i];
        const auto u = static_cast<unsigned char>(c);
        const auto next = [&text, size, i](std::size_t k) {
            return i + k < size ? static_cast<unsigned char>(text[i + k]) : 0;
        };
        std::size_t length = 1;
        bool shownAsQuestionMark =
            u < 0x20 || u == 0x7F || (wideRecord && c == '~' && previous == '#');
        if (u == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {
            shownAsQuestionMark = true; // C1 controls, NEL among them: U+0080 to U+009F
            length = 2;
        } else if (u == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
            shownAsQuestionMark = true; // the line and paragraph separators U+2028, U+2029
            length = 3;
        }
        if (shownAsQuestionMark) {
            text[to++] = '?';
        } else {
            for (std::size_t k = 0; k < length; ++k) {
                text[to++] = text[i + k];
            }
        }
        previous = c;
        i += length;
    }
    text.resize(to);
}
