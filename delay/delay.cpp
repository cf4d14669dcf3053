#include "delay.h"

#include "wait.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace {

// The longest wait in whole seconds whose millisecond count fits in 32
// unsigned bits: 4294967 s = 4294967000 ms.
constexpr std::uint32_t maxExactSeconds = std::numeric_limits<std::uint32_t>::max() / 1000;

} // namespace

std::int32_t parseSeconds(const char* text) {
    // strtol saturates at the range of long; where long is wider than 32 bits
    // the clamp brings that down to the same saturation at 32 bits.
    const long value = std::strtol(text, nullptr, 10);
    return static_cast<std::int32_t>(std::clamp<long>(
        value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::uint32_t waitMilliseconds(std::int32_t seconds) {
    // A negative count asks for no wait rather than wrapping: -1 would
    // otherwise become 4294966296 ms, close to 50 days.
    if (seconds < 0) {
        return 0;
    }
    // A count whose milliseconds overflow 32 bits is held at the longest
    // exact wait instead of wrapping to a short one. Within range the
    // product is exact, also past the signed 32-bit range of milliseconds.
    const auto whole = std::min(static_cast<std::uint32_t>(seconds), maxExactSeconds);
    return whole * 1000U;
}

std::optional<std::uint32_t> requestedMilliseconds(int argc, const char* const* argv) {
    if (argc < 2 || argv == nullptr || argv[1] == nullptr) {
        return std::nullopt;
    }
    return waitMilliseconds(parseSeconds(argv[1]));
}

int runDelay(int argc, const char* const* argv) {
    if (const auto milliseconds = requestedMilliseconds(argc, argv)) {
        blockFor(*milliseconds);
    }
    return 0;
}
