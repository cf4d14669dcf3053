// The listener's health endpoints, decided from the poller's state alone, so
// that they are tested without a listener: /-/ready while the latest poll
// had NVML to ask (a pod started before the node's NVIDIA library was there
// is not ready), /-/healthy while polls keep being published.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// A plain-text answer of the listener: its HTTP status and body.
struct PlainPage {
    int status = 200;
    std::string body;
};

struct PollerState {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> lastPublished; // none before the first poll
    std::chrono::milliseconds pollInterval{1000};
    // Why the latest poll published could not use NVML ("nvmlInit_v2:
    // Library Not Found"); none when it could.
    std::optional<std::string> nvmlFailure;
};

// How long the poller may go without publishing before it counts as stuck:
// three intervals, but never less than 30 s (a slow NVML call is not a hang).
std::chrono::milliseconds staleAfter(std::chrono::milliseconds pollInterval);

// The answer for path at now: /-/healthy 200 while the last publish is
// within staleAfter, else 503 with the reason; /-/ready 200 once a poll is
// published whose NVML could be used, else 503 with the reason (so it turns
// to 503 again while NVML is gone, and stays 200 while the poller is stuck:
// that is /-/healthy's). Nothing for any other path.
std::optional<PlainPage> healthPage(std::string_view path, const PollerState& state,
                                    PollerState::Clock::time_point now);
