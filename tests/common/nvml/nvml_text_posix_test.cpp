// Linux: NVML's names are the process's own bytes, decoded as UTF-8.
#include "nvml_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(NvmlText, InvalidAndCutSequencesBecomeReplacementCharacters) {
    struct Case {
        std::string bytes;
        std::string utf8;
    };
    const Case cases[] = {
        {"python3", "python3"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"Jos\xE9", "Jos\xEF\xBF\xBD"},                           // Latin-1, not UTF-8
        {"GPU\xE2\x82", "GPU\xEF\xBF\xBD\xEF\xBF\xBD"},           // cut at the buffer's end
        {"\xF0\x9F\x98\x80\xFF", "\xF0\x9F\x98\x80\xEF\xBF\xBD"}, // whole, then a stray byte
    };
    for (const Case& c : cases) {
        std::string out = "<";
        appendNvmlText(out, c.bytes);
        EXPECT_EQ(out, "<" + c.utf8) << c.bytes;
    }
}

} // namespace
