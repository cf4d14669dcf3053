// Every process on the machine by process ID, from one OS snapshot: its
// session ID, image name and (Windows) creation time.
#pragma once

#include <cstdint>
#include <map>
#include <string>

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
