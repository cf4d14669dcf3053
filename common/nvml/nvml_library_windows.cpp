// Windows: nvml.dll is loaded by full path from the driver's folders, never
// found by the loader's search.
//
// Nothing imports nvml.dll. An import would make the loader look for it
// before main runs, in the program's own folder first, where anyone who can
// write there could plant a DLL that runs inside Korvane; and a missing DLL
// would stop the process before it could say so. Instead this file defines
// every NVML function of nvml.h itself, with the same name and signature, as
// a forwarder through a slot (nvml_slots.cpp) that openNvmlLibrary fills with
// GetProcAddress from the module it loaded by full path. Callers keep calling
// NVML by name, and no delay-load machinery (which differs between
// toolchains) is needed.
#include "nvml_library.h"
#include "nvml_slots.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace {

HMODULE nvml = nullptr;

bool isFullPath(const std::wstring& path) {
    const bool drive = path.size() >= 3 && path[1] == L':' && path[2] == L'\\';
    return drive || path.starts_with(L"\\\\");
}

// The 64-bit Program Files folder, from the registry (advapi32 is a known
// DLL, always taken from System32): a 64-bit process reads the registry's
// 64-bit view. Empty when it cannot be read. The environment's ProgramFiles
// is not asked: whoever starts the program sets it.
std::wstring programFilesFolder() {
    wchar_t value[MAX_PATH] = {};
    DWORD size = sizeof value;
    const LSTATUS status =
        RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion",
                     L"ProgramFilesDir", RRF_RT_REG_SZ, nullptr, value, &size);
    std::wstring folder = status == ERROR_SUCCESS ? value : L"";
    return isFullPath(folder) ? folder : L"";
}

// A test build's nvml.dll: the GPU stand-in, at a path fixed when it was
// built, so that a test run never reaches the machine's real driver. Release
// builds have none.
#ifdef KORVANE_TEST_NVML_DLL
constexpr std::wstring_view kTestNvml = KORVANE_TEST_NVML_DLL;
#else
constexpr std::wstring_view kTestNvml; // none
#endif

// The full paths nvml.dll is tried at, in order.
std::vector<std::wstring> candidates() {
    if (!kTestNvml.empty()) {
        std::wstring standIn(kTestNvml);
        std::replace(standIn.begin(), standIn.end(), L'/', L'\\');
        return {standIn};
    }
    std::vector<std::wstring> paths;
    wchar_t system[MAX_PATH] = {};
    const UINT length = GetSystemDirectoryW(system, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
        paths.push_back(std::wstring(system, length) + L"\\nvml.dll"); // current drivers
    }
    const std::wstring programFiles = programFilesFolder();
    if (!programFiles.empty()) {
        paths.push_back(programFiles + L"\\NVIDIA Corporation\\NVSMI\\nvml.dll"); // older ones
    }
    return paths;
}

// The first candidate that loads. Its own imports are searched for in its
// folder and in System32 only. A broken file raises no error dialog.
HMODULE loadNvml() {
    DWORD previousMode = 0;
    (void)SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previousMode);
    HMODULE module = nullptr;
    for (const std::wstring& path : candidates()) {
        module = LoadLibraryExW(path.c_str(), nullptr,
                                LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (module != nullptr) {
            break;
        }
    }
    (void)SetThreadErrorMode(previousMode, nullptr);
    return module;
}

} // namespace

void restrictLibrarySearch() {
    (void)SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

bool openNvmlLibrary(NvmlProgram program) {
    if (nvml == nullptr) {
        nvml = loadNvml();
        if (nvml == nullptr) {
            return false;
        }
        fillNvmlSlots([](const char* name) {
            return reinterpret_cast<AnyFunction>(GetProcAddress(nvml, name));
        });
    }
    return nvmlSlotsHold(program);
}
