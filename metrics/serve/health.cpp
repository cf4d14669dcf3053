/*
 * Answers the two health paths from the state and time passed in, reading no clock and calling no
 * NVML itself. Readiness depends on whether the latest published poll could use NVML, health on
 * the age of that publish alone. Other paths get no page, which leaves them to the caller.
 */
#include "health.h"

#include <algorithm>

namespace {

std::string seconds(std::chrono::milliseconds ms) {
    const auto count = ms.count();
    std::string text = std::to_string(count / 1000);
    if (const auto rest = count % 1000; rest != 0) {
        // Adding 1000 keeps leading zeros: for 1050 ms the rest 50 gives "1050", then "050", then
        // "05", so the text is "1.05 s".
        std::string fraction = std::to_string(1000 + rest).substr(1);
        fraction.erase(fraction.find_last_not_of('0') + 1);
        text += "." + fraction;
    }
    return text + " s";
}

} // namespace

std::chrono::milliseconds staleAfter(std::chrono::milliseconds pollInterval) {
    // The floor decides up to an interval of 10 s; at 15 s the bound is 45 s.
    return std::max(3 * pollInterval, std::chrono::milliseconds(30'000));
}

std::optional<PlainPage> healthPage(std::string_view path, const PollerState& state,
                                    PollerState::Clock::time_point now) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    if (path == "/-/ready") {
        if (!state.lastPublished) {
            return PlainPage{503, "Not ready: no poll published yet\n"};
        }
        if (state.nvmlFailure) {
            return PlainPage{503, "Not ready: NVML cannot be used (" + *state.nvmlFailure + ")\n"};
        }
        return PlainPage{200, "Ready\n"};
    }
    if (path != "/-/healthy") {
        return std::nullopt;
    }
    if (!state.lastPublished) {
        // Starting: the first poll runs before the listener starts, so this
        // is not seen from the program; healthy like any exporter starting.
        return PlainPage{200, "Healthy: starting\n"};
    }
    const milliseconds age = duration_cast<milliseconds>(now - *state.lastPublished);
    const milliseconds bound = staleAfter(state.pollInterval);
    if (age > bound) {
        return PlainPage{503, "Unhealthy: the poller has published nothing for " + seconds(age) +
                                  " (more than " + seconds(bound) +
                                  "); an NVML call may be hung\n"};
    }
    return PlainPage{200, "Healthy\n"};
}
