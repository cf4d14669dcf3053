// Process names from outside, through the text conversions and the name
// rule: a sanitized name holds no control character and, in a wide record,
// no "#~"; it differs from what came in only where the rule says; and a wide
// record line built around it splits on "#~#" into its eight fields with the
// name intact. The UTF-8, UTF-16 and wide conversions round-trip.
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

bool isControl(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
}

// The rule, byte by byte: control characters, and in a wide record each '~'
// that came right after a '#', become '?'.
std::string sanitized(std::string_view name, bool wideRecord) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const bool forged = wideRecord && name[i] == '~' && i > 0 && name[i - 1] == '#';
        out.push_back(isControl(name[i]) || forged ? '?' : name[i]);
    }
    return out;
}

void checkSafe(std::string_view shown, bool wideRecord) {
    for (const char c : shown) {
        FUZZ_REQUIRE(!isControl(c));
    }
    FUZZ_REQUIRE(!wideRecord || shown.find("#~") == std::string_view::npos);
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
    std::string text(bytes);
    sanitizeName(text, 0, wideRecord);
    FUZZ_REQUIRE(text == sanitized(bytes, wideRecord));
    checkSafe(text, wideRecord);

    // Output::name rewrites only what it appended.
    const std::string prefix = "x#";
    Output narrow(nullptr);
    narrow.text(prefix).name(bytes, wideRecord);
    FUZZ_REQUIRE(narrow.pending() == prefix + sanitized(bytes, wideRecord));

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
    FUZZ_REQUIRE(text.compare(from, name.size() + 1, sanitized(name, false) + '\n') == 0);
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
    const std::string name = namedByNvml ? std::string(bytes) : utf8(wide);
    checkRecordLine(line, name);
    checkStandardEntry(line, name);
    return 0;
}
