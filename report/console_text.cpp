#include "console_text.h"

namespace {

// Appends c as UTF-16, "\n" as "\r\n".
void appendConsoleUnits(std::u16string& out, char32_t c) {
    if (c == U'\n') {
        out.push_back(u'\r');
    }
    if (c < 0x10000) {
        out.push_back(static_cast<char16_t>(c));
        return;
    }
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
}

} // namespace

void ConsoleText::convert(std::string_view chunk, std::u16string& out) {
    const auto emit = [&out](char32_t c) { appendConsoleUnits(out, c); };
    for (const char c : chunk) {
        decoder_.feed(static_cast<unsigned char>(c), emit);
    }
}

void ConsoleText::finish(std::u16string& out) {
    decoder_.finish([&out](char32_t c) { appendConsoleUnits(out, c); });
}
