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

// Decodes UTF-8 bytes; every byte that does not start a well-formed
// sequence becomes one U+FFFD.
std::wstring decodeUtf8(std::string_view bytes);

// Appends UTF-16 code units (possibly unaligned in memory) as wchar_t text.
void appendUtf16(std::wstring& out, const unsigned char* units, std::size_t count);

// Rewrites the UTF-8 text from offset `from` on so that a name can neither end
// a line nor forge a "#~#" field delimiter: every C0 and C1 control, U+007F,
// U+2028 and U+2029 becomes one '?', and in a wide record so does every '~'
// directly after a '#' or first in the name.
void sanitizeName(std::string& text, std::size_t from, bool wideRecord);
