/*
 * Fills in the dedicated and shared memory of GPU processes from counter values whose instance
 * names carry a pid and an adapter's LUID. applyProcessMemoryCounters first builds one table
 * sorted by LUID and pid, then finds each GPU's adapter through its PCI location and looks up its
 * processes by binary search. The parsers consume a string_view from the front and accept a text
 * only when nothing is left over. Names that do not parse, and GPUs without a clear adapter, are
 * passed over without an error.
 */
#include "process_memory_counters.h"

#include <algorithm>
#include <charconv>

namespace {

// Takes prefix off text; false when text does not start with it.
bool take(std::string_view& text, std::string_view prefix) {
    if (!text.starts_with(prefix)) {
        return false;
    }
    text.remove_prefix(prefix.size());
    return true;
}

// A number of digits in base off the front of text: at least one digit, at
// most maxDigits, and fitting 32 bits.
std::optional<std::uint32_t> takeNumber(std::string_view& text, int base, std::size_t maxDigits) {
    std::uint32_t value = 0;
    const char* const begin = text.data();
    // For an unsigned value from_chars takes no sign, space or "0x", stops at the first character
    // that is no digit in base, and reports overflow as an error.
    const auto [end, error] = std::from_chars(begin, begin + text.size(), value, base);
    const auto digits = static_cast<std::size_t>(end - begin);
    // Too many digits fail instead of being cut: "123" with maxDigits 2 gives nothing, not 12. On
    // failure text stays as it was.
    if (error != std::errc() || digits == 0 || digits > maxDigits) {
        return std::nullopt;
    }
    text.remove_prefix(digits);
    return value;
}

std::optional<std::uint32_t> takeHex32(std::string_view& text) {
    // A failed take leaves text unchanged, which is what lets the second spelling be tried.
    if (!take(text, "0x") && !take(text, "0X")) {
        return std::nullopt;
    }
    return takeNumber(text, 16, 8);
}

// One process's figures on one adapter. The flags tell a counter that reads 0 from a counter that
// was not there.
struct Held {
    AdapterLuid luid;
    std::uint32_t pid = 0;
    std::uint64_t dedicated = 0;
    std::uint64_t shared = 0;
    bool hasDedicated = false;
    bool hasShared = false;

    // The sort, the merging and the binary search must all use this same order, LUID first and
    // then pid.
    auto key() const { return std::pair(luid, pid); }
};

} // namespace

std::optional<CounterInstance> parseCounterInstance(std::string_view name) {
    CounterInstance instance;
    std::optional<std::uint32_t> pid;
    std::optional<std::uint32_t> high;
    std::optional<std::uint32_t> low;
    std::optional<std::uint32_t> physical;
    // The pieces come off the front in order and the first mismatch ends the chain.
    // "pid_1234_luid_0x00000000_0x0000C1D2_phys_0" gives pid 1234, high 0, low 0xC1D2 and physical
    // 0.
    if (!take(name, "pid_") || !(pid = takeNumber(name, 10, 10)) || !take(name, "_luid_") ||
        !(high = takeHex32(name)) || !take(name, "_") || !(low = takeHex32(name)) ||
        !take(name, "_phys_") || !(physical = takeNumber(name, 10, 10)) || !name.empty()) {
        return std::nullopt;
    }
    instance.pid = *pid;
    instance.luid = {*high, *low};
    instance.physical = *physical;
    return instance;
}

std::optional<PciLocation> parsePciBusId(std::string_view busId) {
    PciLocation location;
    const std::size_t colon = busId.find(':');
    // The domain may be written with four or eight digits; a missing colon gives npos and is
    // refused here as well.
    if (colon != 4 && colon != 8) {
        return std::nullopt;
    }
    std::string_view domain = busId.substr(0, colon);
    busId.remove_prefix(colon + 1);
    std::optional<std::uint32_t> bus;
    std::optional<std::uint32_t> device;
    std::optional<std::uint32_t> function;
    // The domain must be valid hex but is not stored, so "0000:3B:00.0" and "00000000:3B:00.0"
    // give the same location, with bus 59.
    if (!takeNumber(domain, 16, 8) || !domain.empty() || !(bus = takeNumber(busId, 16, 2)) ||
        !take(busId, ":") || !(device = takeNumber(busId, 16, 2)) || !take(busId, ".") ||
        !(function = takeNumber(busId, 16, 1)) || !busId.empty()) {
        return std::nullopt;
    }
    location.bus = *bus;
    location.device = *device;
    location.function = *function;
    return location;
}

namespace {

// Every instance's figures by adapter and pid, in one table sorted by both,
// a process's instances of one adapter added up.
std::vector<Held> heldByAdapter(std::span<const CounterValue> dedicated,
                                std::span<const CounterValue> shared) {
    std::vector<Held> held;
    held.reserve(dedicated.size() + shared.size());
    const auto collect = [&held](std::span<const CounterValue> values, bool isDedicated) {
        for (const CounterValue& v : values) {
            if (const auto instance = parseCounterInstance(v.instance)) {
                // Each value starts as a row of its own with only one of the two figures set; the
                // merge below joins the two sides.
                Held h;
                h.luid = instance->luid;
                h.pid = instance->pid;
                (isDedicated ? h.dedicated : h.shared) = v.value;
                (isDedicated ? h.hasDedicated : h.hasShared) = true;
                held.push_back(h);
            }
        }
    };
    collect(dedicated, true);
    collect(shared, false);
    std::sort(held.begin(), held.end(),
              [](const Held& a, const Held& b) { return a.key() < b.key(); });
    std::vector<Held> merged;
    for (const Held& h : held) {
        if (merged.empty() || merged.back().key() != h.key()) {
            merged.push_back(h);
            continue;
        }
        // The physical index is not part of the key, so dedicated values of 100 on phys_0 and 50
        // on phys_1 and a shared value of 20 end as one row with 150 and 20.
        Held& m = merged.back();
        m.dedicated += h.dedicated;
        m.shared += h.shared;
        m.hasDedicated = m.hasDedicated || h.hasDedicated;
        m.hasShared = m.hasShared || h.hasShared;
    }
    return merged;
}

// The LUID of the one adapter at busId's location; none when no adapter, or
// more than one, is there.
std::optional<AdapterLuid> adapterAt(std::span<const DisplayAdapter> adapters,
                                     std::string_view busId) {
    const std::optional<PciLocation> location = parsePciBusId(busId);
    if (!location) {
        return std::nullopt;
    }
    const auto matches = [&location](const DisplayAdapter& a) { return a.location == *location; };
    const auto adapter = std::find_if(adapters.begin(), adapters.end(), matches);
    // The second search starts after the first hit. With two adapters at one location there is no
    // telling which is meant, and a guess could give processes another adapter's memory.
    if (adapter == adapters.end() ||
        std::find_if(std::next(adapter), adapters.end(), matches) != adapters.end()) {
        return std::nullopt;
    }
    return adapter->luid;
}

} // namespace

void applyProcessMemoryCounters(std::vector<GpuMetrics>& gpus,
                                std::span<const DisplayAdapter> adapters,
                                std::span<const CounterValue> dedicated,
                                std::span<const CounterValue> shared) {
    const std::vector<Held> held = heldByAdapter(dedicated, shared);
    for (GpuMetrics& g : gpus) {
        // A GPU without processes has nothing to fill in, so its adapter is not looked up.
        const std::optional<AdapterLuid> luid =
            g.processes.empty() ? std::nullopt : adapterAt(adapters, g.pciBusId);
        if (!luid) {
            continue;
        }
        for (DeviceProcess& p : g.processes) {
            const auto key = std::pair(*luid, p.pid);
            const auto found =
                std::lower_bound(held.begin(), held.end(), key,
                                 [](const Held& h, const std::pair<AdapterLuid, std::uint32_t>& k) {
                                     return h.key() < k;
                                 });
            // lower_bound gives the first row not below the key, which may belong to another
            // process or adapter, hence the test for equality.
            if (found == held.end() || found->key() != key) {
                continue;
            }
            // A memory figure the process already has stays; the counter only fills a gap. The
            // shared figure is set whenever its counter was there, even when it reads 0.
            if (found->hasDedicated && !p.hasMemory()) {
                p.memoryUsed = found->dedicated;
            }
            if (found->hasShared) {
                p.memoryShared = found->shared;
            }
        }
    }
}
