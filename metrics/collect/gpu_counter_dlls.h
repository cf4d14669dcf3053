// Where the Windows counters' libraries are taken from: System32 for the
// programs, the counters' stand-in for their test twins and the tests.
#pragma once

#include <string>

// A full path for the stand-in, or a system DLL's bare name to load from
// System32 only; what this build loads for pdh.dll and gdi32.dll.
struct GpuCounterDlls {
    std::wstring pdh;
    std::wstring gdi;
    bool system = true; // bare names, from System32
};
GpuCounterDlls gpuCounterDlls();
