// MIG devices as devices of their own: what names one (its UUID, GPU and
// compute instance IDs, the profile named from its attributes), and the
// rows that split an instance's measured SM activity among its processes.
// Pure: NVML's records in, plain data out.
#pragma once

#include "nvml.h"

#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// A MIG device's labels, and whether its SM activity is measured (GPM), in
// which case its owners get busy time.
struct MigIdentity {
    std::string uuid; // "MIG-..."
    unsigned int gpuInstance = 0;
    unsigned int computeInstance = 0;
    std::string profile; // "1g.10gb", "1c.2g.20gb"
    bool measured = false;

    std::strong_ordering operator<=>(const MigIdentity& other) const;
    bool operator==(const MigIdentity&) const = default;
};

// The profile's name from the MIG device's attributes and the parent GPU's
// memory in bytes: "<G>g.<GB>gb", or "<C>c.<G>g.<GB>gb" when the compute
// instance has fewer slices than its GPU instance; the memory as a share of
// the parent's rounded up to eighths, times the parent's whole GiB (rounded
// up), rounded to the nearest. Empty when the parent's memory is unknown.
std::string migProfileName(const nvmlDeviceAttributes_t& attributes,
                           std::uint64_t parentTotalBytes);

// An instance's process rows for a poll: NVML samples no process on a MIG
// device, so each listed process claims the instance's measured SM activity
// (percent, over the poll), stamped at stampMicros; the unit's ledger bounds
// the claims by the instance's own busy time and shares it among them.
std::vector<UtilizationSample> instanceRows(std::span<const std::uint32_t> listed,
                                            std::uint64_t stampMicros, std::uint32_t smPercent);
