// Linked into the planted stand-in only: the GPU stand-in that says when a
// process loads it, for tests that plant it where no program may take
// nvml.dll from. On load it writes kPlantedAnnouncement to standard output
// and creates kPlantedMarker beside itself. Kernel32 calls only, which are
// safe while the loader holds its lock.
#include "planted.h"

#include <windows.h>

#include <string>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID /*reserved*/) {
    if (reason != DLL_PROCESS_ATTACH) {
        return TRUE;
    }
    DWORD written = 0;
    (void)WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), kPlantedAnnouncement,
                    sizeof kPlantedAnnouncement - 1, &written, nullptr);
    wchar_t path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(self, path, MAX_PATH);
    std::wstring marker(path, length);
    marker.resize(marker.find_last_of(L'\\') + 1);
    marker += kPlantedMarker;
    const HANDLE file = CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
    }
    return TRUE;
}
