#include "gpu_counter_dlls.h"

#include <algorithm>

GpuCounterDlls gpuCounterDlls() {
#ifdef KORVANE_TEST_GPU_COUNTERS_DLL
    // A test build: the stand-in, at a path fixed when it was built, so that
    // a test never reads the machine's own counters.
    std::wstring standIn = KORVANE_TEST_GPU_COUNTERS_DLL;
    std::replace(standIn.begin(), standIn.end(), L'/', L'\\');
    return {standIn, standIn, false};
#else
    return {L"pdh.dll", L"gdi32.dll", true};
#endif
}
