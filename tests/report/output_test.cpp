// The one writer of standard output: numbers, bounded text and names.
#include "output.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Output, NamesTakeTheNameRule) {
    Output out(nullptr);
    // The accented letter comes out as its two UTF-8 bytes and '#' unchanged; the newline, '~',
    // U+0085 and U+2029 become one '?' each.
    out.name(std::wstring_view(L"\u00e9\n#~\u0085\u2029"), true);
    EXPECT_EQ(out.pending(), "\xC3\xA9?#???");
}

TEST(Output, NumbersAndBoundedText) {
    Output out(nullptr);
    out.i32(-1).ch(' ').u32(4294967295U).ch(' ').u64(18446744073709551615ULL).ch(' ');
    const char unterminated[4] = {'a', 'b', 'c', 'd'};
    // The size bounds the array without a terminator; the second text ends earlier, at its
    // embedded null.
    out.bounded(unterminated, sizeof unterminated).ch(' ').bounded("ab\0cd", 5);
    EXPECT_EQ(out.pending(), "-1 4294967295 18446744073709551615 abcd ab");
}

} // namespace
