// What a Korvane run costs before any of its own work: the C++ run-time,
// loading NVML (under the benchmark, the GPU stand-in, which reads its
// scenario on initialisation), initialising and shutting it down. Loaded
// with Korvane's own loader, so that Korvane's own cost is the difference.
#include "nvml.h"
#include "nvml_library.h"

int main() {
    if (!openNvmlLibrary(NvmlProgram::report) || nvmlInit_v2() != NVML_SUCCESS) {
        return 1;
    }
    return nvmlShutdown() == NVML_SUCCESS ? 0 : 1;
}
