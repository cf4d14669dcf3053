// Text conversions and the name rule of the report lines.
#include "text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf8, EncodesWideTextOfEitherWidth) {
    std::string out;
    appendUtf8(out, L"a\u00e9\u20ac\U0001F600");
    EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");

    // A lone surrogate is no character: U+FFFD.
    out.clear();
    std::wstring lone = L"x";
    lone.push_back(static_cast<wchar_t>(0xD800));
    lone.push_back(L'y');
    appendUtf8(out, lone);
    EXPECT_EQ(out, "x\xEF\xBF\xBDy");
}

TEST(Utf8, DecodesAndReplacesEveryInvalidByte) {
    struct Case {
        std::string bytes;
        std::wstring text;
    };
    const Case cases[] = {
        {"plain", L"plain"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", L"caf\u00e9 \U0001F600"},
        {"a\xFF"
         "b",
         L"a\uFFFDb"},
        {"\xC0\xAF", L"\uFFFD\uFFFD"},                     // overlong '/'
        {"\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},           // a surrogate, encoded
        {"\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"}, // past U+10FFFF
        {"\xE2\x82", L"\uFFFD\uFFFD"},                     // cut short
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(decodeUtf8(c.bytes) == c.text) << c.bytes;
    }
}

TEST(Names, ControlCharactersSeparatorsAndForgedDelimitersBecomeQuestionMarks) {
    struct Case {
        std::string name;
        bool wideRecord;
        std::string shown;
    };
    const Case cases[] = {
        {"python3 train.py", true, "python3 train.py"},
        {"a\nb\rc\td\x7f"
         "e\x01",
         false, "a?b?c?d?e?"},
        {"x#~#y", false, "x#~#y"},
        {"x#~#y", true, "x#?#y"},
        {"#~~#~", true, "#?~#?"},
        {"~#", true, "?#"},  // first in a record, a '~' follows the delimiter's '#'
        {"~#", false, "~#"}, // a report line has no delimiter
        {"caf\xC3\xA9", true, "caf\xC3\xA9"},
        // C1 controls (NEL first of all) and the Unicode line separators end a
        // line for many readers: one '?' each, in both modes.
        {"a\xC2\x85"
         "b\xE2\x80\xA8Process Details=4242\xE2\x80\xA9",
         false, "a?b?Process Details=4242?"},
        {"\xC2\x80\xC2\x9F\xC2\xA0\xE2\x80\xA7\xE2\x80\xAA", true,
         "??\xC2\xA0\xE2\x80\xA7\xE2\x80\xAA"}, // their neighbours stay
    };
    for (const Case& c : cases) {
        std::string text = "#[" + c.name; // the rule starts where the name does
        sanitizeName(text, 2, c.wideRecord);
        EXPECT_EQ(text, "#[" + c.shown) << c.name;
    }
}

} // namespace
