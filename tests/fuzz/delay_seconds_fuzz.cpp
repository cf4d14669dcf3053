// delay's reading of its argument: the seconds agree with the platform's
// strtol in base 10, saturated to 32 bits, and the wait follows them: none
// for a negative count, otherwise the seconds in milliseconds up to the
// longest exact 32-bit wait.
#include "delay.h"
#include "fuzz_check.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace {

constexpr std::uint64_t kLongestWait = 4294967000; // ms: the most whole seconds 32 bits hold

std::uint64_t expectedWait(std::int32_t seconds) {
    return seconds < 0 ? 0 : std::min(static_cast<std::uint64_t>(seconds) * 1000, kLongestWait);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The argument as main receives it: the input up to its first NUL.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* argument = text.c_str();

    const long read = std::strtol(argument, nullptr, 10);
    const auto expected = static_cast<std::int32_t>(std::clamp<long>(
        read, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
    const std::int32_t seconds = parseSeconds(argument);
    FUZZ_REQUIRE(seconds == expected);
    FUZZ_REQUIRE(waitMilliseconds(seconds) == expectedWait(seconds));

    const char* argv[] = {"delay", argument, "7", nullptr};
    for (int argc = 2; argc <= 3; ++argc) {
        const auto requested = requestedMilliseconds(argc, argv);
        FUZZ_REQUIRE(requested.has_value() && *requested == expectedWait(expected));
    }
    FUZZ_REQUIRE(!requestedMilliseconds(1, argv).has_value());

    // Every 32-bit count, not only those a text can spell cheaply.
    if (size >= 4) {
        std::int32_t count = 0;
        std::memcpy(&count, data, sizeof count);
        FUZZ_REQUIRE(waitMilliseconds(count) == expectedWait(count));
    }
    return 0;
}
