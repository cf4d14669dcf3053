// Windows: NVML's names are in the ANSI code page and reach the output as
// UTF-8.
#include "nvml_text.h"

#include "text.h"

#include <gtest/gtest.h>

#include <string>
#include <windows.h>

namespace {

TEST(NvmlText, AnsiCodePageBecomesUtf8) {
    std::string out;
    appendNvmlText(out, "train.exe");
    EXPECT_EQ(out, "train.exe");

    out.clear();
    appendNvmlText(out, "C:\\Users\\Jos\xE9\\a.exe");
    // Whatever the code page, the result is UTF-8 that decodes without loss.
    std::string again;
    appendUtf8(again, decodeUtf8(out));
    EXPECT_EQ(again, out);
    if (GetACP() == 1252) {
        EXPECT_EQ(out, "C:\\Users\\Jos\xC3\xA9\\a.exe");
    }
}

} // namespace
