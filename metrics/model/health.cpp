/*
 * Turns raw numeric answers into samples or label text, each function on its own and with no state
 * kept between calls. A value outside the range a function knows gives nothing, either no sample
 * or an empty text, so callers have to handle that case.
 */
#include "health.h"

void appendClockEvents(std::vector<HealthSample>& out, std::uint64_t active,
                       std::uint64_t supported) {
    for (const ClockEventReason& r : kClockEventReasons) {
        if ((supported & r.bit) != 0) {
            out.push_back(
                HealthSample{Family::clockEvent, {r.name, {}}, (active & r.bit) != 0 ? 1U : 0U});
        }
    }
}

std::optional<HealthSample> performanceState(std::uint32_t state) {
    if (state > 15) {
        return std::nullopt;
    }
    return HealthSample{Family::performanceState, {}, state};
}

std::string cudaVersionText(int version) {
    if (version <= 0) {
        return {};
    }
    // The last digit is dropped: 11080 gives 11080 / 1000 = 11 and 80 / 10 = 8, so "11.8".
    return std::to_string(version / 1000) + "." + std::to_string(version % 1000 / 10);
}

std::string_view enableStateText(std::uint32_t state) {
    switch (state) {
    case 0:
        return "disabled";
    case 1:
        return "enabled";
    default:
        return {};
    }
}

std::string_view computeModeText(std::uint32_t mode) {
    switch (mode) {
    case 0:
        return "default";
    case 1:
        return "exclusive_thread";
    case 2:
        return "prohibited";
    case 3:
        return "exclusive_process";
    default:
        return {};
    }
}
