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

bool Utf8Decoder::begins(unsigned char b) {
    // The lead bytes of well-formed sequences, and the range of the byte after
    // each that keeps out overlong forms, surrogates and values past U+10FFFF.
    low_ = 0x80;
    high_ = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        needed_ = 1;
        code_ = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        needed_ = 2;
        code_ = b & 0x0F;
        low_ = b == 0xE0 ? 0xA0 : 0x80;
        high_ = b == 0xED ? 0x9F : 0xBF;
    } else if (b >= 0xF0 && b <= 0xF4) {
        needed_ = 3;
        code_ = b & 0x07;
        low_ = b == 0xF0 ? 0x90 : 0x80;
        high_ = b == 0xF4 ? 0x8F : 0xBF;
    } else {
        return false;
    }
    taken_ = 1;
    return true;
}

bool Utf8Decoder::continues(unsigned char b) {
    if (b < low_ || b > high_) {
        return false;
    }
    code_ = (code_ << 6) | (b & 0x3F);
    ++taken_;
    low_ = 0x80;
    high_ = 0xBF;
    if (--needed_ == 0) {
        taken_ = 0;
    }
    return true;
}

std::wstring decodeUtf8(std::string_view bytes) {
    std::wstring out;
    out.reserve(bytes.size());
    Utf8Decoder decoder;
    const auto emit = [&out](char32_t c) { appendWideCodePoint(out, c); };
    for (const char c : bytes) {
        decoder.feed(static_cast<unsigned char>(c), emit);
    }
    decoder.finish(emit);
    return out;
}

void appendValidUtf8(std::string& out, std::string_view bytes) {
    for (const char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            appendUtf8(out, decodeUtf8(bytes));
            return;
        }
    }
    out.append(bytes); // ASCII is UTF-8 as it stands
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
