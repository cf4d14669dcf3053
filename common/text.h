// Text conversions and the rule that keeps outside names from breaking a
// report line or a wide record.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The text of a fixed-size buffer filled by C code: up to the first NUL, or
// the whole buffer when it has none.
std::string_view boundedText(const char* buffer, std::size_t size);

// Appends w as UTF-8. wchar_t is UTF-16 on Windows and UTF-32 elsewhere;
// a lone surrogate or a value past U+10FFFF becomes U+FFFD.
void appendUtf8(std::string& out, std::wstring_view w);

// Decodes UTF-8 handed over a byte at a time, so that a sequence may span two
// chunks of a stream. Every byte that does not start or continue a
// well-formed sequence (no overlong forms, no surrogates, nothing past
// U+10FFFF) becomes one U+FFFD.
class Utf8Decoder {
  public:
    static constexpr char32_t kReplacement = 0xFFFD;

    // Takes the next byte, calling emit(char32_t) for each code point it ends.
    template <typename Emit> void feed(unsigned char b, Emit&& emit) {
        if (needed_ > 0) {
            if (continues(b)) {
                if (needed_ == 0) {
                    emit(code_);
                }
                return;
            }
            abandon(emit); // and b starts afresh
        }
        if (b < 0x80) {
            emit(static_cast<char32_t>(b));
        } else if (!begins(b)) {
            emit(kReplacement);
        }
    }

    // Ends the stream: a sequence still incomplete becomes U+FFFD, one per byte.
    template <typename Emit> void finish(Emit&& emit) {
        if (needed_ > 0) {
            abandon(emit);
        }
    }

  private:
    // b as a lead byte: false when it starts no well-formed sequence.
    bool begins(unsigned char b);
    // b as the next byte of the sequence begun: false when it cannot be.
    bool continues(unsigned char b);
    template <typename Emit> void abandon(Emit& emit) {
        for (unsigned int k = 0; k < taken_; ++k) {
            emit(kReplacement); // the lead byte and each continuation taken
        }
        needed_ = 0;
        taken_ = 0;
    }

    char32_t code_ = 0;        // the code point decoded so far
    unsigned int needed_ = 0;  // continuation bytes still to come
    unsigned int taken_ = 0;   // bytes of the sequence already taken
    unsigned char low_ = 0x80; // the range the next continuation byte must be in
    unsigned char high_ = 0xBF;
};

// Decodes UTF-8 bytes with Utf8Decoder.
std::wstring decodeUtf8(std::string_view bytes);

// bytes as valid UTF-8, appended to out: unchanged when they are, else
// decoded with Utf8Decoder (every invalid byte a U+FFFD) and encoded again.
void appendValidUtf8(std::string& out, std::string_view bytes);

// Appends UTF-16 code units (possibly unaligned in memory) as wchar_t text.
void appendUtf16(std::wstring& out, const unsigned char* units, std::size_t count);

// Rewrites the UTF-8 text from offset `from` on so that a name can neither end
// a line nor forge a "#~#" field delimiter: every C0 and C1 control, U+007F,
// U+2028 and U+2029 becomes one '?', and in a wide record so does every '~'
// directly after a '#' or first in the name.
void sanitizeName(std::string& text, std::size_t from, bool wideRecord);
