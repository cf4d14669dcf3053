// The Windows process snapshot (NtQuerySystemInformation's
// SystemProcessInformation records), in a form every platform can build and
// test: the walk over the records and the query sequence that takes one.
#pragma once

#include "process_table.h"

#include <cstddef>
#include <cstdint>

using NtStatus = std::int32_t;
inline constexpr NtStatus kStatusInfoLengthMismatch = static_cast<NtStatus>(0xC0000004);
inline constexpr std::uint32_t kSystemProcessInformation = 5;
inline constexpr std::uint32_t kSnapshotMargin = 336;
inline constexpr unsigned int kSnapshotTries = 8; // queries after the probe

// NtQuerySystemInformation's shape: class, buffer, length, returned length.
using SnapshotQuery = NtStatus (*)(std::uint32_t infoClass, void* buffer, std::uint32_t length,
                                   std::uint32_t* returnLength);

// Fills table from the chain of process records in the first `filled` bytes
// of buffer. Returns false, with the table in an unspecified state, when a
// record, an offset or a name reaches past the filled bytes.
bool walkProcessSnapshot(const std::byte* buffer, std::size_t filled, ProcessTable& table);

// Empties table, then takes one snapshot through query: a one-byte probe for
// the length, a buffer of that length plus a margin, the query, the walk. A
// query that finds the buffer too small (the snapshot grew) is repeated with
// the length it reported plus the margin, up to kSnapshotTries queries in
// all. Any failure leaves the table empty.
void refreshFromSnapshotQuery(SnapshotQuery query, ProcessTable& table);

// Windows only: NtQuerySystemInformation from ntdll.dll, or nullptr.
SnapshotQuery systemSnapshotQuery();
