// The GPU memory counters' instance names and NVML's PCI bus IDs on any
// text: what parses is made only of the characters of its shape, and the
// figures read back from the name written again in its own shape are the
// same.
#include "fuzz_check.h"
#include "process_memory_counters.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

bool onlyOf(std::string_view text, std::string_view allowed) {
    return std::all_of(text.begin(), text.end(),
                       [allowed](char c) { return allowed.find(c) != std::string_view::npos; });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto instance = parseCounterInstance(text)) {
        FUZZ_REQUIRE(onlyOf(text, "pidluhysxX_0123456789abcdefABCDEF"));
        char again[96];
        (void)std::snprintf(again, sizeof again, "pid_%u_luid_0x%08X_0x%08X_phys_%u", instance->pid,
                            instance->luid.high, instance->luid.low, instance->physical);
        FUZZ_REQUIRE(parseCounterInstance(again) == instance);
    }
    if (const auto location = parsePciBusId(text)) {
        FUZZ_REQUIRE(onlyOf(text, ":.0123456789abcdefABCDEF"));
        FUZZ_REQUIRE(location->bus <= 0xFF && location->device <= 0xFF &&
                     location->function <= 0xF);
        char again[32];
        (void)std::snprintf(again, sizeof again, "00000000:%02X:%02X.%X", location->bus,
                            location->device, location->function);
        FUZZ_REQUIRE(parsePciBusId(again) == location);
    }
    return 0;
}
