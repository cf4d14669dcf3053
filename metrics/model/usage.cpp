/*
 * Keeps usage counters per owner in numbered slots, with an ordered map from owner key to slot
 * number. Crediting goes through live, which finds or creates the slot, marks the owner live and
 * hands out its counters for credit, addBusy or creditMemory to add to. A handle remembers slot
 * and generation, so repeated polls skip the map. dropIdle frees slots and raises their
 * generation, which makes old handles fall back to the key; rows and publishedRows copy the
 * counters out in map order.
 */
#include "usage.h"

#include <algorithm>
#include <iterator>
#include <utility>

// An empty result does not tell an unknown name from a label left out of this key.
std::string_view OwnerKey::value(std::string_view label) const {
    for (std::size_t i = 0; i < kOwnerLabelCount; ++i) {
        if (kOwnerLabels[i].name == label) {
            return values[i];
        }
    }
    return {};
}

// The book's map tells owners apart by this order alone: a field added to the key must be compared
// here too, or owners differing only in it would share one slot.
std::strong_ordering OwnerKey::operator<=>(const OwnerKey& other) const {
    if (const auto c = gpu <=> other.gpu; c != 0) {
        return c;
    }
    if (const auto c = uuid <=> other.uuid; c != 0) {
        return c;
    }
    for (std::size_t i = 0; i < kOwnerLabelCount; ++i) {
        if (const int c = compareOwnerValue(i, values[i], other.values[i]); c != 0) {
            return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
        }
    }
    if (const auto c = labels <=> other.labels; c != 0) {
        return c;
    }
    return mig <=> other.mig;
}

UsageBook::Entry& UsageBook::entryOf(const OwnerKey& key, OwnerHandle& handle,
                                     Clock::time_point now, std::uint64_t epochMicros) {
    // While the handle is current, key is not looked at, so a caller must keep each handle with
    // one key. A default handle's slot number is the largest 32-bit value, which fails this bound
    // and leads to the lookup.
    if (handle.slot < slots_.size()) {
        Slot& slot = slots_[handle.slot];
        if (slot.used && slot.generation == handle.generation) {
            return slot.entry;
        }
    }
    // The 0 is a placeholder, replaced below before anything reads it.
    const auto [at, added] = owners_.try_emplace(key, 0);
    if (added) {
        if (freeSlots_.empty()) {
            at->second = static_cast<std::uint32_t>(slots_.size());
            slots_.emplace_back();
        } else {
            at->second = freeSlots_.back();
            freeSlots_.pop_back();
        }
        Slot& slot = slots_[at->second];
        slot.used = true;
        // A reused slot still holds the dropped owner's counters until here. The generation lies
        // outside the entry and survives the reset, so handles of the former owner keep failing to
        // match.
        slot.entry = Entry{};
        slot.entry.firstSeen = now;
        slot.entry.firstSeenEpochMicros = epochMicros;
    }
    handle = OwnerHandle{at->second, slots_[at->second].generation};
    return slots_[at->second].entry;
}

UsageCounters& UsageBook::live(const OwnerKey& key, Clock::time_point now,
                               std::uint64_t epochMicros) {
    // A fresh handle names no slot, so this overload searches the map at every call.
    OwnerHandle handle;
    return live(key, handle, now, epochMicros);
}

UsageCounters& UsageBook::live(const OwnerKey& key, OwnerHandle& handle, Clock::time_point now,
                               std::uint64_t epochMicros) {
    Entry& entry = entryOf(key, handle, now, epochMicros);
    entry.lastLive = now;
    return entry.counters;
}

std::vector<UsageRow> UsageBook::publishedRows(Clock::time_point now,
                                               std::chrono::milliseconds hold) const {
    std::vector<UsageRow> rows;
    rows.reserve(owners_.size());
    for (const auto& [key, slot] : owners_) {
        const Entry& entry = slots_[slot].entry;
        // At an age of exactly hold the real counters show. The creation time is given even while
        // they are held at 0.
        const bool held = now - entry.firstSeen < hold;
        rows.push_back(
            UsageRow{key, held ? UsageCounters{} : entry.counters, entry.firstSeenEpochMicros});
    }
    return rows;
}

void UsageBook::credit(UsageCounters& counters, const DeviceProcess& p, std::uint64_t micros) {
    // Widened to 64 bits before multiplying: 50 percent over 2,000,000 microseconds adds 10^8, one
    // busy second.
    addBusy(counters, EngineTimes{std::uint64_t{p.smPercent} * micros,
                                  std::uint64_t{p.memoryPercent} * micros,
                                  std::uint64_t{p.encoderPercent} * micros,
                                  std::uint64_t{p.decoderPercent} * micros});
    creditMemory(counters, p, micros);
}

void UsageBook::addBusy(UsageCounters& counters, const EngineTimes& busy) {
    counters.smPercentMicroseconds += busy[0];
    counters.memoryPercentMicroseconds += busy[1];
    counters.encoderPercentMicroseconds += busy[2];
    counters.decoderPercentMicroseconds += busy[3];
}

void UsageBook::creditMemory(UsageCounters& counters, const DeviceProcess& p,
                             std::uint64_t micros) {
    if (p.hasMemory()) {
        // bytes x micros can pass 64 bits: whole seconds and the rest apart.
        constexpr std::uint64_t kMicro = 1'000'000;
        // For 2,500,000 bytes over 1,500,000 microseconds, this adds 2,500,000 byte-seconds for
        // the whole second. The remaining 500,000 microseconds add 2 x 500,000 = 1,000,000, then
        // 500,000 x 500,000 byte-microseconds carry over as 250,000: 3,750,000 in all.
        counters.memoryByteSeconds += p.memoryUsed * (micros / kMicro);
        const std::uint64_t restMicros = micros % kMicro;
        const std::uint64_t bytesPart = p.memoryUsed / kMicro; // whole seconds from the rest
        const std::uint64_t bytesRest = p.memoryUsed % kMicro;
        counters.memoryByteSeconds += bytesPart * restMicros;
        counters.memoryByteMicroseconds += bytesRest * restMicros;
        counters.memoryByteSeconds += counters.memoryByteMicroseconds / kMicro;
        counters.memoryByteMicroseconds %= kMicro;
    }
}

void UsageBook::dropIdle(Clock::time_point now, std::chrono::milliseconds retention) {
    // Looked for in the slots, one after the other; the owners' index is
    // walked only when there is one to drop.
    const auto idle = [&](const Slot& slot) {
        // An owner idle for exactly the retention stays. The used test keeps slots already freed
        // from setting off the walk at every call.
        return slot.used && now - slot.entry.lastLive > retention;
    };
    if (std::none_of(slots_.begin(), slots_.end(), idle)) {
        return;
    }
    std::erase_if(owners_, [&](const auto& owner) {
        Slot& slot = slots_[owner.second];
        if (now - slot.entry.lastLive <= retention) {
            return false;
        }
        slot.used = false;
        ++slot.generation; // handles of this owner name nothing now
        freeSlots_.push_back(owner.second);
        return true;
    });
}

std::vector<UsageRow> UsageBook::rows() const {
    std::vector<UsageRow> rows;
    rows.reserve(owners_.size());
    for (const auto& [key, slot] : owners_) {
        const Entry& entry = slots_[slot].entry;
        rows.push_back(UsageRow{key, entry.counters, entry.firstSeenEpochMicros});
    }
    return rows;
}
