// Process names from outside, through the text conversions and the name
// rule: a shown name is valid UTF-8 and holds no C0 or C1 control, DEL,
// U+2028 or U+2029 and, in a wide record, no "#~" and no leading '~'; it
// differs from its UTF-8 form only where the rule says; and a wide record
// line built around it splits on "#~#" into its eight fields with the name
// intact. The UTF-8, UTF-16 and wide conversions round-trip.
//
// Input: one byte of switches, then the name's bytes (the first sixteen of
// them also give the record's numbers).
#include "fuzz_check.h"
#include "output.h"
#include "report.h"
#include "text.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

static_assert(sizeof(wchar_t) == 4, "the fuzz targets run where wchar_t holds UTF-32");

// What ends a line for some reader, or is no text at all.
bool isControl(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

std::string utf8(std::wstring_view w);

// The rule, character by character on the decoded name: controls, and in a
// wide record each '~' first in the name or right after a '#', become '?'.
std::string sanitized(std::string_view name, bool wideRecord) {
    const std::wstring text = decodeUtf8(name);
    std::wstring out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<char32_t>(text[i]);
        const bool forged = wideRecord && c == U'~' && (i == 0 || text[i - 1] == L'#');
        out.push_back(isControl(c) || forged ? L'?' : text[i]);
    }
    return utf8(out);
}

void checkSafe(std::string_view shown, bool wideRecord) {
    const std::wstring text = decodeUtf8(shown);
    FUZZ_REQUIRE(utf8(text) == shown); // valid UTF-8
    for (const wchar_t c : text) {
        FUZZ_REQUIRE(!isControl(static_cast<char32_t>(c)));
    }
    FUZZ_REQUIRE(!wideRecord || shown.find("#~") == std::string_view::npos);
    FUZZ_REQUIRE(!wideRecord || shown.empty() || shown[0] != '~');
}

std::string utf8(std::wstring_view w) {
    std::string out;
    appendUtf8(out, w);
    return out;
}

// What a wide string means as text: every value that is no Unicode scalar
// value is U+FFFD.
std::wstring scalarValues(std::wstring_view w) {
    std::wstring out;
    for (const wchar_t c : w) {
        const auto u = std::bit_cast<std::uint32_t>(c);
        out.push_back(u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF) ? L'\uFFFD' : c);
    }
    return out;
}

void checkConversions(std::string_view bytes, std::wstring_view wide) {
    // Decoding gives text that encodes and decodes to itself, and valid UTF-8
    // comes back byte for byte.
    const std::wstring decoded = decodeUtf8(bytes);
    const std::string encoded = utf8(decoded);
    FUZZ_REQUIRE(decodeUtf8(encoded) == decoded);
    FUZZ_REQUIRE(decoded.find(L'\uFFFD') != std::wstring::npos || encoded == bytes);

    // Any wide string encodes to UTF-8 that decodes to its scalar values.
    FUZZ_REQUIRE(decodeUtf8(utf8(wide)) == scalarValues(wide));

    // UTF-16 units become scalar values only.
    std::wstring units;
    appendUtf16(units, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size() / 2);
    FUZZ_REQUIRE(scalarValues(units) == units);
    FUZZ_REQUIRE(decodeUtf8(utf8(units)) == units);
}

void checkNameRule(std::string_view bytes, std::wstring_view wide, bool wideRecord) {
    // On Linux NVML's bytes are read as UTF-8: what the rule sees.
    const std::string valid = utf8(decodeUtf8(bytes));
    std::string text = valid;
    sanitizeName(text, 0, wideRecord);
    FUZZ_REQUIRE(text == sanitized(valid, wideRecord));
    checkSafe(text, wideRecord);

    // Output::name rewrites only what it appended.
    const std::string prefix = "x#";
    Output narrow(nullptr);
    narrow.text(prefix).name(bytes, wideRecord);
    FUZZ_REQUIRE(narrow.pending() == prefix + sanitized(valid, wideRecord));

    Output wideOut(nullptr);
    wideOut.text(prefix).name(wide, wideRecord);
    FUZZ_REQUIRE(wideOut.pending() == prefix + sanitized(utf8(wide), wideRecord));
    checkSafe(std::string_view(wideOut.pending()).substr(prefix.size()), wideRecord);
}

std::vector<std::string> splitFields(std::string_view line) {
    std::vector<std::string> fields;
    for (;;) {
        const std::size_t at = line.find("#~#");
        fields.emplace_back(line.substr(0, at));
        if (at == std::string_view::npos) {
            return fields;
        }
        line.remove_prefix(at + 3);
    }
}

void checkRecordLine(const ProcessLine& line, const std::string& name) {
    Output out(nullptr);
    writeProcessEntry(line, 1ULL << 40, OutputMode::Wide, out);
    const std::string& text = out.pending();
    FUZZ_REQUIRE(!text.empty() && text.find('\n') == text.size() - 1);
    const auto fields = splitFields(std::string_view(text).substr(0, text.size() - 1));
    FUZZ_REQUIRE(fields.size() == 8);
    FUZZ_REQUIRE(fields[0] == "Process Details=" + std::to_string(line.pid));
    FUZZ_REQUIRE(fields[1] == std::to_string(line.sessionId));
    FUZZ_REQUIRE(fields[2] == sanitized(name, true));
    FUZZ_REQUIRE(fields[3] == std::to_string(static_cast<std::int32_t>(line.sample->memUtil)));
}

// In standard mode the name keeps to its own line.
void checkStandardEntry(ProcessLine line, const std::string& name) {
    Output out(nullptr);
    writeProcessEntry(line, 1ULL << 40, OutputMode::Standard, out);
    line.nvmlName = {};
    line.fallbackName = {};
    Output empty(nullptr);
    writeProcessEntry(line, 1ULL << 40, OutputMode::Standard, empty);

    const std::string& text = out.pending();
    const std::string label = "\n\t Process Name\t: ";
    const std::size_t at = text.find(label);
    FUZZ_REQUIRE(at != std::string::npos);
    const std::size_t from = at + label.size();
    const std::string shown = sanitized(name, false) + '\n';
    FUZZ_REQUIRE(text.compare(from, shown.size(), shown) == 0);
    FUZZ_REQUIRE(std::count(text.begin(), text.end(), '\n') ==
                 std::count(empty.pending().begin(), empty.pending().end(), '\n'));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool wideRecord = (data[0] & 1) != 0;
    const bool namedByNvml = (data[0] & 2) != 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::wstring wide(bytes.size() / sizeof(wchar_t), L'\0');
    if (!wide.empty()) {
        std::memcpy(wide.data(), bytes.data(), wide.size() * sizeof(wchar_t));
    }

    checkConversions(bytes, wide);
    checkNameRule(bytes, wide, wideRecord);

    std::int32_t numbers[4] = {};
    std::memcpy(numbers, bytes.data(), std::min(sizeof numbers, bytes.size()));
    UtilizationSample sample{};
    sample.smUtil = static_cast<std::uint32_t>(numbers[2]);
    sample.memUtil = static_cast<std::uint32_t>(numbers[3]);
    sample.encUtil = sample.memUtil ^ sample.smUtil;
    sample.decUtil = ~sample.smUtil;
    const ProcessLine line{numbers[0], numbers[1], namedByNvml, bytes, wide, &sample};
    const std::string name = namedByNvml ? utf8(decodeUtf8(bytes)) : utf8(wide);
    checkRecordLine(line, name);
    checkStandardEntry(line, name);
    return 0;
}
