#include "console_text.h"

namespace {

constexpr char16_t kReplacement = 0xFFFD;

void appendCodePoint(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out.push_back(static_cast<char16_t>(c));
        return;
    }
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
}

} // namespace

void ConsoleText::abandonSequence(std::u16string& out) {
    out.append(taken_, kReplacement); // the lead byte and each continuation taken
    needed_ = 0;
    taken_ = 0;
}

void ConsoleText::convert(std::string_view chunk, std::u16string& out) {
    for (const char c : chunk) {
        const auto b = static_cast<unsigned char>(c);
        if (needed_ == 0 || !continueSequence(b, out)) {
            start(b, out);
        }
    }
}

bool ConsoleText::continueSequence(unsigned char b, std::u16string& out) {
    if (b < low_ || b > high_) {
        abandonSequence(out); // and b starts afresh
        return false;
    }
    code_ = (code_ << 6) | (b & 0x3F);
    ++taken_;
    low_ = 0x80;
    high_ = 0xBF;
    if (--needed_ == 0) {
        appendCodePoint(out, code_);
        taken_ = 0;
    }
    return true;
}

void ConsoleText::start(unsigned char b, std::u16string& out) {
    if (b < 0x80) {
        if (b == '\n') {
            out.push_back(u'\r');
        }
        out.push_back(static_cast<char16_t>(b));
        return;
    }
    // The lead bytes of well-formed sequences and the range of the byte after
    // each: no overlong forms, no surrogates, nothing past U+10FFFF.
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
        out.push_back(kReplacement);
        return;
    }
    taken_ = 1;
}

void ConsoleText::finish(std::u16string& out) {
    if (needed_ > 0) {
        abandonSequence(out);
    }
}
