// Turning NVML's raw health answers into the samples and labels of the
// health families. Pure functions of their input, unit-tested with
// hand-made values.
#pragma once

#include "collection.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The clock-event (throttle) reasons, by bit, as the label reason="..."
// writes them.
struct ClockEventReason {
    std::uint64_t bit;
    std::string_view name;
};
inline constexpr ClockEventReason kClockEventReasons[] = {
    {0x001, "gpu_idle"},
    {0x002, "applications_clocks_setting"},
    {0x004, "sw_power_cap"},
    {0x008, "hw_slowdown"},
    {0x010, "sync_boost"},
    {0x020, "sw_thermal_slowdown"},
    {0x040, "hw_thermal_slowdown"},
    {0x080, "hw_power_brake_slowdown"},
    {0x100, "display_clock_setting"},
};

// One 0/1 sample of korvane_gpu_clock_event_active per reason in supported,
// 1 where active has its bit, appended to out in the table's order.
void appendClockEvents(std::vector<HealthSample>& out, std::uint64_t active,
                       std::uint64_t supported);

// korvane_gpu_performance_state's sample: P0 to P15; none for NVML's
// "unknown" (32) or anything else past 15.
std::optional<HealthSample> performanceState(std::uint32_t state);

// NVML's CUDA driver version (12020) as "12.2"; empty for none above 0.
std::string cudaVersionText(int version);

// An enable state (0 disabled, 1 enabled) as a label value; empty for others.
std::string_view enableStateText(std::uint32_t state);

// A compute mode as a label value: "default", "exclusive_thread",
// "prohibited", "exclusive_process"; empty for others.
std::string_view computeModeText(std::uint32_t mode);
