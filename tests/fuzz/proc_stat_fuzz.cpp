// parseProcStat on any text, against a reading of the format done another
// way; and on a stat line as the kernel writes it, built around the input
// taken as a session and a name, which must come back unchanged.
#include "fuzz_check.h"
#include "proc_stat.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace {

bool take(std::string_view& rest, char c) {
    if (rest.empty() || rest.front() != c) {
        return false;
    }
    rest.remove_prefix(1);
    return true;
}

// A decimal with an optional '-' that fits a long long, as its low 32 bits.
std::optional<std::uint32_t> decimal(std::string_view& rest) {
    const bool negative = take(rest, '-');
    const std::uint64_t limit =
        static_cast<std::uint64_t>(std::numeric_limits<long long>::max()) + (negative ? 1 : 0);
    std::uint64_t magnitude = 0;
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
        const auto d = static_cast<std::uint64_t>(rest[digits] - '0');
        if (magnitude > (limit - d) / 10) {
            return std::nullopt;
        }
        magnitude = magnitude * 10 + d;
        ++digits;
    }
    if (digits == 0) {
        return std::nullopt;
    }
    rest.remove_prefix(digits);
    return static_cast<std::uint32_t>(negative ? 0 - magnitude : magnitude);
}

// "... (NAME) STATE PPID PGRP SESSION...": NAME from the first '(' to the
// last ')', STATE a run without blanks, then three decimals, one blank apart.
std::optional<ProcStat> reference(std::string_view text) {
    const std::size_t open = text.find('(');
    const std::size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        return std::nullopt;
    }
    std::string_view rest = text.substr(close + 1);
    if (!take(rest, ' ')) {
        return std::nullopt;
    }
    while (!rest.empty() && rest.front() != ' ') {
        rest.remove_prefix(1);
    }
    std::optional<std::uint32_t> field;
    for (int k = 0; k < 3; ++k) {
        if (!take(rest, ' ') || !(field = decimal(rest))) {
            return std::nullopt;
        }
    }
    return ProcStat{*field, text.substr(open + 1, close - open - 1)};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto parsed = parseProcStat(text);
    const auto expected = reference(text);
    FUZZ_REQUIRE(parsed.has_value() == expected.has_value());
    if (parsed) {
        FUZZ_REQUIRE(parsed->sessionId == expected->sessionId);
        FUZZ_REQUIRE(parsed->name.data() == expected->name.data());
        FUZZ_REQUIRE(parsed->name.size() == expected->name.size());
    }

    if (size >= 4) {
        std::int32_t session = 0; // the kernel prints it as a signed int
        std::memcpy(&session, data, sizeof session);
        const std::string name = text.substr(4);
        const std::string line = "4242 (" + name + ") S 1 4242 " + std::to_string(session) +
                                 " 34816 4242 4194560 1234 0 0 0 0 0 0 0 20 0 1 0 1\n";
        const auto stat = parseProcStat(line);
        FUZZ_REQUIRE(stat.has_value());
        FUZZ_REQUIRE(stat->name == name);
        FUZZ_REQUIRE(stat->sessionId == static_cast<std::uint32_t>(session));
    }
    return 0;
}
