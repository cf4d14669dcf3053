// Makes NVML's functions callable. On Linux the programs link
// libnvidia-ml.so.1 at load time (its loader never searches the program's
// folder), so there is nothing to do. On Windows nvml.dll is loaded by full
// path from the driver's folders only: System32, then NVIDIA Corporation\NVSMI
// under the 64-bit Program Files folder.
#pragma once

#include <initializer_list>
#include <string_view>

// First thing in main: the process loads DLLs from the system folder only.
void restrictLibrarySearch();

// True when NVML is loaded and exports every function named in `calls`.
// False otherwise; the caller then reports kLibraryNotFoundText and calls
// nothing of NVML. On Windows a function the library does not export answers
// NVML_ERROR_FUNCTION_NOT_FOUND when called.
bool openNvmlLibrary(std::initializer_list<std::string_view> calls);

// nvmlErrorString's text for status 12, for when there is no library to ask.
inline constexpr std::string_view kLibraryNotFoundText = "Library Not Found";
