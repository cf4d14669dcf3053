// The GPU stand-in's controls for a test that loads it into its own process
// (through the test loader, as NVML): a scenario read in place of the one in
// force, and the stand-in's clock set by hand.
#pragma once

#include <cstdint>
#include <string>

// Loads NVML (the stand-in), then reads the scenario at path, as a driver
// reload would (no session open); the clock reads 0 until set.
void standInScenario(const std::string& path);

// The stand-in's clock reads ms from now on.
void standInClock(std::uint64_t ms);

// The epoch time stamp, in microseconds, of 0 on the stand-in's clock.
std::uint64_t standInEpochAtZero();
