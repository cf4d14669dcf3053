/*
 * Orders MIG devices, names their profiles and makes utilization rows for their processes. The
 * three jobs are independent and keep no state. The rows have the same type as ordinary samples,
 * so later steps can treat a MIG device's processes like those of a whole GPU.
 */
#include "mig.h"

// Compares all five members, the same ones the defaulted operator== looks at; a new member has to
// be added here too, or unequal identities could compare as equivalent.
std::strong_ordering MigIdentity::operator<=>(const MigIdentity& other) const {
    if (const auto c = uuid <=> other.uuid; c != 0) {
        return c;
    }
    if (const auto c = gpuInstance <=> other.gpuInstance; c != 0) {
        return c;
    }
    if (const auto c = computeInstance <=> other.computeInstance; c != 0) {
        return c;
    }
    if (const auto c = profile <=> other.profile; c != 0) {
        return c;
    }
    return static_cast<int>(measured) <=> static_cast<int>(other.measured);
}

std::string migProfileName(const nvmlDeviceAttributes_t& attributes,
                           std::uint64_t parentTotalBytes) {
    if (parentTotalBytes == 0) {
        return {};
    }
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
    const std::uint64_t bytes = attributes.memorySizeMB * kMiB;
    // The share in eighths, rounded up; GB = round(eighths / 8 x totalGiB).
    const std::uint64_t eighths = (bytes * 8 + parentTotalBytes - 1) / parentTotalBytes;
    const std::uint64_t totalGiB = (parentTotalBytes + kGiB - 1) / kGiB;
    // Adding 4 before dividing by 8 rounds to the nearest. For 9728 MiB of an 80 GiB parent,
    // eighths is 0.95 rounded up to 1, and (1 * 80 + 4) / 8 = 10, so "10gb".
    const std::uint64_t gb = (eighths * totalGiB + 4) / 8;
    const unsigned int g = attributes.gpuInstanceSliceCount;
    const unsigned int c = attributes.computeInstanceSliceCount;
    std::string name;
    if (c != g) {
        name = std::to_string(c) + "c.";
    }
    name += std::to_string(g) + "g." + std::to_string(gb) + "gb";
    return name;
}

std::vector<UtilizationSample> instanceRows(std::span<const std::uint32_t> listed,
                                            std::uint64_t stampMicros, std::uint32_t smPercent) {
    std::vector<UtilizationSample> rows;
    rows.reserve(listed.size());
    for (const std::uint32_t pid : listed) {
        UtilizationSample row{};
        row.pid = pid;
        row.timeStamp = stampMicros;
        // Each pid gets the undivided figure: 60 percent and three pids make three rows of 60.
        row.smUtil = smPercent;
        rows.push_back(row);
    }
    return rows;
}
