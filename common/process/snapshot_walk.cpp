// The walk over the records of a SystemProcessInformation snapshot and the
// probe-allocate-query sequence that takes one. Platform-neutral: the
// records are read as the bytes of the 64-bit layout.
#include "snapshot_walk.h"

#include "text.h"

#include <cstring>
#include <memory>
#include <new>

namespace {

// The head of the 64-bit SYSTEM_PROCESS_INFORMATION record, as far as the
// fields read here.
struct SystemProcessInformation {
    std::uint32_t NextEntryOffset;
    std::uint32_t NumberOfThreads;
    unsigned char reserved1[24];
    std::uint64_t CreateTime; // a FILETIME
    unsigned char reserved2[16];
    struct {
        std::uint16_t Length; // in bytes
        std::uint16_t MaximumLength;
        std::uint32_t padding;
        std::uint64_t Buffer;
    } ImageName;
    std::int32_t BasePriority;
    std::uint32_t padding;
    std::uint64_t UniqueProcessId;
    std::uint64_t InheritedFromUniqueProcessId;
    std::uint32_t HandleCount;
    std::uint32_t SessionId;
};

static_assert(offsetof(SystemProcessInformation, NextEntryOffset) == 0);
static_assert(offsetof(SystemProcessInformation, CreateTime) == 32);
static_assert(offsetof(SystemProcessInformation, ImageName) == 56);
static_assert(offsetof(SystemProcessInformation, ImageName.Length) == 56);
static_assert(offsetof(SystemProcessInformation, ImageName.Buffer) == 64);
static_assert(offsetof(SystemProcessInformation, UniqueProcessId) == 80);
static_assert(offsetof(SystemProcessInformation, SessionId) == 100);
static_assert(sizeof(SystemProcessInformation) == 104);

} // namespace

bool walkProcessSnapshot(const std::byte* buffer, std::size_t filled, ProcessTable& table) {
    const auto base = reinterpret_cast<std::uintptr_t>(buffer);
    std::size_t at = 0; // always <= filled
    for (;;) {
        if (filled - at < sizeof(SystemProcessInformation)) {
            return false;
        }
        SystemProcessInformation record;
        std::memcpy(&record, buffer + at, sizeof record);

        if (record.UniqueProcessId > 4) {
            ProcessEntry& entry = table[static_cast<std::int32_t>(record.UniqueProcessId)];
            entry.sessionId = record.SessionId;
            entry.createTime = record.CreateTime;
            entry.imageName.clear();
            if (record.ImageName.Buffer != 0) {
                const std::uint64_t offset = record.ImageName.Buffer - base;
                if (record.ImageName.Buffer < base || offset > filled ||
                    record.ImageName.Length > filled - offset) {
                    return false;
                }
                appendUtf16(entry.imageName,
                            reinterpret_cast<const unsigned char*>(buffer) + offset,
                            record.ImageName.Length / 2);
            }
        }

        if (record.NextEntryOffset == 0) {
            return true;
        }
        if (record.NextEntryOffset > filled - at) {
            return false;
        }
        at += record.NextEntryOffset;
    }
}

void refreshFromSnapshotQuery(SnapshotQuery query, ProcessTable& table) {
    std::uint32_t returnLength = 0;
    std::byte probe[1];
    table.clear();

    if (query(kSystemProcessInformation, probe, 1, &returnLength) != kStatusInfoLengthMismatch) {
        return;
    }
    // Processes and threads that start between two queries make the snapshot
    // longer than the last length reported: each too-small answer is tried
    // again with the length it reports plus the margin, a bounded number of
    // times.
    for (unsigned int tries = 0; tries < kSnapshotTries; ++tries) {
        if (returnLength > UINT32_MAX - kSnapshotMargin) {
            return; // the OS counts lengths in 32 bits
        }
        const std::uint32_t length = returnLength + kSnapshotMargin;
        const std::unique_ptr<std::byte[]> buffer(new (std::nothrow) std::byte[length]);
        if (!buffer) {
            return;
        }
        const NtStatus status =
            query(kSystemProcessInformation, buffer.get(), length, &returnLength);
        if (status == kStatusInfoLengthMismatch) {
            continue;
        }
        if (status != 0) {
            return;
        }
        const std::size_t filled = returnLength < length ? returnLength : length;
        if (!walkProcessSnapshot(buffer.get(), filled, table)) {
            table.clear();
        }
        return;
    }
}
