// Makes NVML's functions callable: nothing links the driver's library, which
// is loaded at run time when openNvmlLibrary is first called. On Linux
// libnvidia-ml.so.1 is opened by that name from the system's library paths.
// On Windows nvml.dll is loaded by full path from the driver's folders only:
// System32, then NVIDIA Corporation\NVSMI under the 64-bit Program Files
// folder. Test builds load only the GPU stand-in, from its path in the build
// tree.
#pragma once

#include "nvml.h"

#include <string_view>

// First thing in main: on Windows the process loads DLLs from the system
// folder only. Nothing to do on Linux.
void restrictLibrarySearch();

// True when NVML is loaded and exports every function the program needs
// (KORVANE_NVML_CALLS). False otherwise; the caller then reports
// kLibraryNotFoundText and calls nothing of NVML. A function the library
// does not export answers NVML_ERROR_FUNCTION_NOT_FOUND when called.
bool openNvmlLibrary(NvmlProgram program);

// nvmlErrorString's text for status 12, for when there is no library to ask.
inline constexpr std::string_view kLibraryNotFoundText = "Library Not Found";
