// NVML documents events as unsupported on Windows: nothing is watched.
#include "event_watch.h"

struct EventWatch::State {};

EventWatch::EventWatch() = default;
EventWatch::~EventWatch() = default;

// NOLINTBEGIN(performance-unnecessary-value-param,readability-convert-member-functions-to-static)
// The Linux watch's signatures, which keep and use what they are given.
void EventWatch::watch(std::vector<Gpu> /*gpus*/) {}

void EventWatch::stop() {}

std::vector<XidEvent> EventWatch::take() {
    return {};
}
// NOLINTEND(performance-unnecessary-value-param,readability-convert-member-functions-to-static)
