// Windows: nvml.dll is loaded by full path from the driver's folders, never
// found by the loader's search.
//
// Nothing imports nvml.dll. An import would make the loader look for it
// before main runs, in the program's own folder first, where anyone who can
// write there could plant a DLL that runs inside Korvane; and a missing DLL
// would stop the process before it could say so. Instead this file defines
// every NVML function of nvml.h itself, with the same name and signature, as
// a forwarder through a slot that openNvmlLibrary fills with GetProcAddress
// from the module it loaded by full path. Callers keep calling NVML by name,
// and no delay-load machinery (which differs between toolchains) is needed.
// A forwarder whose slot is empty answers NVML_ERROR_FUNCTION_NOT_FOUND.
#include "nvml.h"
#include "nvml_library.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace {

// The functions nvml.h declares, in the order of kNames.
enum Call : std::size_t {
    Init,
    Shutdown,
    ErrorString,
    GetCount,
    GetHandleByIndex,
    GetName,
    GetPciInfo,
    GetMemoryInfo,
    GetProcessUtilization,
    SystemGetProcessName,
    GetUuid,
    GetUtilizationRates,
    GetComputeRunningProcesses,
    GetGraphicsRunningProcesses,
    kCallCount
};

constexpr std::array<const char*, kCallCount> kNames = {
    "nvmlInit_v2",
    "nvmlShutdown",
    "nvmlErrorString",
    "nvmlDeviceGetCount_v2",
    "nvmlDeviceGetHandleByIndex_v2",
    "nvmlDeviceGetName",
    "nvmlDeviceGetPciInfo_v2",
    "nvmlDeviceGetMemoryInfo",
    "nvmlDeviceGetProcessUtilization",
    "nvmlSystemGetProcessName",
    "nvmlDeviceGetUUID",
    "nvmlDeviceGetUtilizationRates",
    "nvmlDeviceGetComputeRunningProcesses_v2",
    "nvmlDeviceGetGraphicsRunningProcesses_v2",
};

// void (*)() is the function pointer type GCC lets every other one convert
// through without -Wcast-function-type; FARPROC is not.
using AnyFunction = void (*)();

HMODULE nvml = nullptr;
std::array<AnyFunction, kCallCount> slots{};

template <typename Function> Function* slot(Call call) {
    return reinterpret_cast<Function*>(slots[call]);
}

template <typename Function, typename... Args> nvmlReturn_t forward(Call call, Args... args) {
    Function* const function = slot<Function>(call);
    return function != nullptr ? function(args...) : NVML_ERROR_FUNCTION_NOT_FOUND;
}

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
constexpr const wchar_t* kTestNvml = KORVANE_TEST_NVML_DLL;
#else
constexpr const wchar_t* kTestNvml = nullptr;
#endif

// The full paths nvml.dll is tried at, in order.
std::vector<std::wstring> candidates() {
    if (kTestNvml != nullptr) {
        std::wstring standIn = kTestNvml;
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

bool openNvmlLibrary(std::initializer_list<std::string_view> calls) {
    if (nvml == nullptr) {
        nvml = loadNvml();
        if (nvml == nullptr) {
            return false;
        }
        for (std::size_t k = 0; k < kCallCount; ++k) {
            slots[k] = reinterpret_cast<AnyFunction>(GetProcAddress(nvml, kNames[k]));
        }
    }
    return std::all_of(calls.begin(), calls.end(), [](std::string_view name) {
        const auto* known = std::find(kNames.begin(), kNames.end(), name);
        return known != kNames.end() && slots[static_cast<std::size_t>(known - kNames.begin())];
    });
}

extern "C" {

nvmlReturn_t nvmlInit_v2() {
    return forward<decltype(nvmlInit_v2)>(Init);
}

nvmlReturn_t nvmlShutdown() {
    return forward<decltype(nvmlShutdown)>(Shutdown);
}

const char* nvmlErrorString(nvmlReturn_t result) {
    auto* const function = slot<decltype(nvmlErrorString)>(ErrorString);
    return function != nullptr ? function(result) : "Function Not Found";
}

nvmlReturn_t nvmlDeviceGetCount_v2(unsigned int* deviceCount) {
    return forward<decltype(nvmlDeviceGetCount_v2)>(GetCount, deviceCount);
}

nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index, nvmlDevice_t* device) {
    return forward<decltype(nvmlDeviceGetHandleByIndex_v2)>(GetHandleByIndex, index, device);
}

nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t device, char* name, unsigned int length) {
    return forward<decltype(nvmlDeviceGetName)>(GetName, device, name, length);
}

nvmlReturn_t nvmlDeviceGetPciInfo_v2(nvmlDevice_t device, nvmlPciInfo_t* pci) {
    return forward<decltype(nvmlDeviceGetPciInfo_v2)>(GetPciInfo, device, pci);
}

nvmlReturn_t nvmlDeviceGetMemoryInfo(nvmlDevice_t device, nvmlMemory_t* memory) {
    return forward<decltype(nvmlDeviceGetMemoryInfo)>(GetMemoryInfo, device, memory);
}

nvmlReturn_t nvmlDeviceGetProcessUtilization(nvmlDevice_t device,
                                             nvmlProcessUtilizationSample_t* utilization,
                                             unsigned int* processSamplesCount,
                                             unsigned long long lastSeenTimeStamp) {
    return forward<decltype(nvmlDeviceGetProcessUtilization)>(
        GetProcessUtilization, device, utilization, processSamplesCount, lastSeenTimeStamp);
}

nvmlReturn_t nvmlSystemGetProcessName(unsigned int pid, char* name, unsigned int length) {
    return forward<decltype(nvmlSystemGetProcessName)>(SystemGetProcessName, pid, name, length);
}

nvmlReturn_t nvmlDeviceGetUUID(nvmlDevice_t device, char* uuid, unsigned int length) {
    return forward<decltype(nvmlDeviceGetUUID)>(GetUuid, device, uuid, length);
}

nvmlReturn_t nvmlDeviceGetUtilizationRates(nvmlDevice_t device, nvmlUtilization_t* utilization) {
    return forward<decltype(nvmlDeviceGetUtilizationRates)>(GetUtilizationRates, device,
                                                            utilization);
}

nvmlReturn_t nvmlDeviceGetComputeRunningProcesses_v2(nvmlDevice_t device, unsigned int* infoCount,
                                                     nvmlProcessInfo_v2_t* infos) {
    return forward<decltype(nvmlDeviceGetComputeRunningProcesses_v2)>(GetComputeRunningProcesses,
                                                                      device, infoCount, infos);
}

nvmlReturn_t nvmlDeviceGetGraphicsRunningProcesses_v2(nvmlDevice_t device, unsigned int* infoCount,
                                                      nvmlProcessInfo_v2_t* infos) {
    return forward<decltype(nvmlDeviceGetGraphicsRunningProcesses_v2)>(GetGraphicsRunningProcesses,
                                                                       device, infoCount, infos);
}

} // extern "C"
