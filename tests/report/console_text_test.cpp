// The UTF-8 to console UTF-16 conversion, chunk by chunk as flushes hand it over.
#include "console_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Feeds UTF-8 chunks to a single ConsoleText and collects the UTF-16 it appends, so a character
// cut between two chunks has to be carried over inside that object. A new object for each call
// keeps one case from leaking bytes into the next. The call to finish must come after the last
// chunk, since an incomplete sequence shows up as bad bytes only once no more input can complete
// it. A table covers chosen cuts, and a last test tries all two-part cuts of one mixed text.
std::u16string converted(const std::vector<std::string>& chunks) {
    ConsoleText text;
    std::u16string out;
    for (const std::string& chunk : chunks) {
        text.convert(chunk, out);
    }
    text.finish(out);
    return out;
}

struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::u16string expected;
};

// GoogleTest finds this by argument lookup and prints the name in place of the raw bytes of the
// struct.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// One replacement character stands for one bad byte, not for a whole broken sequence: ED A0 80
// gives three. It is a string object so that it can be joined to literals with +, and it must be
// defined before kCases, whose initialiser reads it.
const std::u16string kBad(1, u'\xFFFD');

const std::vector<Case> kCases = {
    {"LineEndsAsTextMode", {"a\nb\r\n\n"}, u"a\r\nb\r\r\n\r\n"},
    {"Empty", {"", ""}, u""},
    {"TwoByteWhole", {"Jos\xC3\xA9"}, u"Jos\u00E9"},
    {"TwoByteCut", {"Jos\xC3", "\xA9!"}, u"Jos\u00E9!"},
    {"ThreeByteCutAfterOne", {"\xE2", "\x82\xAC"}, u"\u20AC"},
    {"ThreeByteCutAfterTwo", {"\xE2\x82", "\xAC"}, u"\u20AC"},
    {"FourByteCutAfterTwo", {"\xF0\x9F", "\x98\x80"}, u"\U0001F600"},
    {"FourByteInEveryChunk", {"\xF0", "\x9F", "", "\x98", "\x80"}, u"\U0001F600"},
    {"LastCharacters", {"\xEF\xBF\xBD\xF4\x8F\xBF\xBF"}, u"\uFFFD\U0010FFFF"},
    {"LoneContinuation", {"a\x80z"}, u"a" + kBad + u"z"},
    {"NoLeadByte", {"\xC0\xC1\xF5\xFF"}, kBad + kBad + kBad + kBad},
    {"Overlong", {"\xC0\xAF\xE0\x80\xAF"}, kBad + kBad + kBad + kBad + kBad},
    {"Surrogate", {"\xED\xA0\x80"}, kBad + kBad + kBad},
    {"PastU10FFFF", {"\xF4\x90\x80\x80"}, kBad + kBad + kBad + kBad},
    {"BrokenAcrossChunks", {"\xE2\x82", "x"}, kBad + kBad + u"x"},
    {"BrokenByNewline", {"\xF0\x9F\x98", "\n"}, kBad + kBad + kBad + u"\r\n"},
    {"CutAtTheEnd", {"ab\xF0\x9F\x98"}, u"ab" + kBad + kBad + kBad},
};

class Console : public testing::TestWithParam<Case> {};

TEST_P(Console, ConvertsAcrossChunks) {
    EXPECT_EQ(converted(GetParam().chunks), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Console, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// Wherever a flush cuts the stream, the text is the same.
TEST(ConsoleCut, AnyCutGivesTheWholeText) {
    // The 16 bytes mix characters of one to four bytes with a stray continuation byte after the
    // emoji and a three-byte character broken off by the last newline.
    const std::string text = "a\xC3\xA9\n\xE2\x82\xAC\xF0\x9F\x98\x80\x80z\xE2\x82\n";
    const std::u16string whole = converted({text});
    ASSERT_EQ(whole, u"a\u00E9\r\n\u20AC\U0001F600" + kBad + u"z" + kBad + kBad + u"\r\n");
    // Both ends are included, so the 17 cuts also cover an empty first chunk and an empty second
    // one.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        EXPECT_EQ(converted({text.substr(0, cut), text.substr(cut)}), whole) << "cut at " << cut;
    }
}

} // namespace
