// What the planted stand-in (planted_windows.cpp) leaves when it is loaded.
#pragma once

// Written to standard output, as it reaches a pipe.
inline constexpr char kPlantedAnnouncement[] = "planted nvml.dll loaded\r\n";
// A file created in the folder the DLL was loaded from.
inline constexpr wchar_t kPlantedMarker[] = L"planted-nvml-loaded";
