// The usage counters of the long-running mode: per owner (a GPU and the
// owner labels of its processes, see owner_labels.h), the busy time of the GPU's engines, the
// memory held over time and the processes seen. A process's time stays with its owner after it
// ends; an owner without a live process for the retention period is
// dropped, so memory stays bounded on a host with endless short jobs.
#pragma once

#include "collection.h"
#include "owner_labels.h"
#include "usage_ledger.h"

#include <chrono>
#include <compare>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// An owner: a GPU and, of the labels in `labels`, the values its processes
// have; the others are left empty and out of the exposition.
struct OwnerKey {
    unsigned int gpu = 0;
    std::string uuid;
    OwnerValues values;
    OwnerLabelSet labels = kAllOwnerLabels;
    // The MIG device the owner's processes ran on; none for the whole GPU.
    std::optional<MigIdentity> mig = std::nullopt;

    // The value of the label named (empty for a name not in the table).
    std::string_view value(std::string_view label) const;

    // The owners' order: gpu, uuid, the values in the table's order, labels,
    // the MIG device (the whole GPU first).
    std::strong_ordering operator<=>(const OwnerKey& other) const;
    bool operator==(const OwnerKey&) const = default;
};

// Integer counts, so that nothing is lost to rounding however long a run:
// busy time in percent-microseconds (100 x 1 s = 10^8 is one busy second),
// memory held in whole byte-seconds plus byte-microseconds below 10^6.
struct UsageCounters {
    std::uint64_t smPercentMicroseconds = 0;
    std::uint64_t memoryPercentMicroseconds = 0;
    std::uint64_t encoderPercentMicroseconds = 0;
    std::uint64_t decoderPercentMicroseconds = 0;
    std::uint64_t memoryByteSeconds = 0;
    std::uint64_t memoryByteMicroseconds = 0; // below 10^6
    std::uint64_t processes = 0;
    std::uint64_t energyMillijoules = 0;

    bool operator==(const UsageCounters&) const = default;
};

// Where an owner's counters stand in a UsageBook, kept by whoever credits
// that owner poll after poll, so that the book finds them again without
// comparing labels. A handle of an owner since dropped (or of none) no longer
// names anything: the book looks the owner up by its labels once more.
struct OwnerHandle {
    std::uint32_t slot = ~std::uint32_t{0};
    std::uint32_t generation = 0;

    bool operator==(const OwnerHandle&) const = default;
};

struct UsageRow {
    OwnerKey owner;
    UsageCounters counters;
    std::uint64_t createdMicros = 0; // when the owner was first seen, since the epoch

    bool operator==(const UsageRow&) const = default;
};

class UsageBook {
  public:
    using Clock = std::chrono::steady_clock;

    // The owner's counters, created at zero when new; the owner counts as
    // live at now, which is epochMicros on the wall clock (kept as the time a
    // new owner was first seen). The reference holds until the next dropIdle.
    UsageCounters& live(const OwnerKey& key, Clock::time_point now, std::uint64_t epochMicros);
    // The same through handle: in constant time while handle names key's
    // counters; otherwise key is looked up (or added) and handle set to it.
    UsageCounters& live(const OwnerKey& key, OwnerHandle& handle, Clock::time_point now,
                        std::uint64_t epochMicros);

    // Credits one poll of a process to counters: its sample's percentages
    // (0 without a sample) and its memory held, over micros microseconds.
    static void credit(UsageCounters& counters, const DeviceProcess& p, std::uint64_t micros);
    // The memory part of credit only.
    static void creditMemory(UsageCounters& counters, const DeviceProcess& p, std::uint64_t micros);
    // Adds busy time per engine (SM, memory, encoder, decoder).
    static void addBusy(UsageCounters& counters, const EngineTimes& busy);

    // Drops every owner not live since now - retention.
    void dropIdle(Clock::time_point now, std::chrono::milliseconds retention);

    // Every owner's counters, in owner order.
    std::vector<UsageRow> rows() const;

    // rows() as published at now: an owner first seen less than hold ago
    // shows its counters at 0, so that Prometheus's increase() over a window
    // that holds a job counts all of it, however short, whoever reads the
    // text and how often: every scrape and every textfile write within the
    // hold shows the 0. Its time is kept meanwhile and published whole after.
    std::vector<UsageRow> publishedRows(Clock::time_point now,
                                        std::chrono::milliseconds hold) const;
    std::size_t size() const { return owners_.size(); }

  private:
    struct Entry {
        UsageCounters counters;
        Clock::time_point lastLive;
        Clock::time_point firstSeen;
        std::uint64_t firstSeenEpochMicros = 0;
    };
    // An entry's place: the owner's slot while it is in the book; a slot let
    // go is taken by the next owner added, under a new generation.
    struct Slot {
        Entry entry;
        std::uint32_t generation = 0;
        bool used = false;
    };

    Entry& entryOf(const OwnerKey& key, OwnerHandle& handle, Clock::time_point now,
                   std::uint64_t epochMicros);

    std::map<OwnerKey, std::uint32_t> owners_; // every owner, in owner order, to its slot
    std::deque<Slot> slots_;                   // grows without moving the counters handed out
    std::vector<std::uint32_t> freeSlots_;
};
