// Every process on the machine by process ID, from one OS snapshot: its
// session ID, image name and (Windows) creation time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

struct ProcessEntry {
    std::uint32_t sessionId = 0;
    std::wstring imageName;
    // Windows: the creation time, a FILETIME as 64 bits (100 ns units since
    // 1601); 0 from the Linux snapshot, which does not read it.
    std::uint64_t createTime = 0;
};

using ProcessTable = std::map<std::int32_t, ProcessEntry>;

// The program-wide table: empty at start-up, replaced by every refresh.
extern ProcessTable processTable;

// Replaces the whole table with a fresh snapshot of the OS, or leaves it
// empty when no snapshot can be taken. Prints nothing.
void refreshProcessTable();

// --- The Windows snapshot, in a form every platform can build and test. ---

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

// --- The Linux snapshot's parser. ---

struct ProcStat {
    std::uint32_t sessionId;
    std::string_view name; // the bytes between the first '(' and the last ')'
};

// Parses the text of /proc/PID/stat; nothing when it is not of that shape.
std::optional<ProcStat> parseProcStat(std::string_view text);

// The start time in /proc/PID/stat (field 22, clock ticks since boot);
// nothing when the text is not of that shape. Apart from parseProcStat so
// that Korvane's snapshot does not pay for fields it never uses.
std::optional<std::uint64_t> parseProcStatStartTime(std::string_view text);
