// The process table from the OS's own snapshot: NtQuerySystemInformation,
// looked up in ntdll at every refresh.
#include "snapshot_walk.h"

#include <windows.h>

// The records are read in their 64-bit layout, and the query is called through
// SnapshotQuery: Win64 has one calling convention, and there NTSTATUS and
// ULONG are 32 bits wide.
static_assert(sizeof(void*) == 8, "the process snapshot is read in its 64-bit layout");
static_assert(sizeof(LONG) == sizeof(NtStatus) && sizeof(ULONG) == sizeof(std::uint32_t));

namespace {

// The query the latest refresh found; kept when a later one cannot look at ntdll.
SnapshotQuery snapshotQuery = nullptr;

} // namespace

SnapshotQuery systemSnapshotQuery() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) {
        return nullptr;
    }
    // Through void(*)(): a cast between unrelated function types warns.
    return reinterpret_cast<SnapshotQuery>(
        reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "NtQuerySystemInformation")));
}

void refreshProcessTable() {
    if (const SnapshotQuery found = systemSnapshotQuery()) {
        snapshotQuery = found;
    }
    if (snapshotQuery == nullptr) {
        processTable.clear();
        return;
    }
    refreshFromSnapshotQuery(snapshotQuery, processTable);
}
