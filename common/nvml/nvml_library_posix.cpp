// Linux: libnvidia-ml.so.1 is loaded with dlopen when the program first needs
// NVML, never linked at load time.
//
// A program that links the library cannot start without it: the dynamic
// loader stops it with exit 127 before main, so it can neither say why nor,
// for korvane-metrics, write korvane_up 0 (or even answer --help). Instead
// this file defines every NVML function of nvml.h itself as a forwarder
// through a slot (nvml_slots.cpp) that openNvmlLibrary fills with dlsym from
// the library it opened.
//
// The library is opened by its bare name, so the loader takes it from the
// system's library paths (ld.so.cache and the default folders), never from
// the program's own folder or the current directory. glibc honours
// LD_LIBRARY_PATH for bare names too (except for set-user-ID programs): that
// is the environment of whoever starts the program.
#include "nvml_library.h"
#include "nvml_slots.h"

#include <dlfcn.h>

namespace {

// A test build's libnvidia-ml.so.1: the GPU stand-in, at a path fixed when it
// was built, so that a test run never reaches the machine's real driver. A
// path with a slash is opened as it is, without any search. Release builds
// have none.
#ifdef KORVANE_TEST_NVML_LIBRARY
constexpr const char* kLibrary = KORVANE_TEST_NVML_LIBRARY;
#else
constexpr const char* kLibrary = "libnvidia-ml.so.1";
#endif

void* nvml = nullptr;

} // namespace

void restrictLibrarySearch() {}

bool openNvmlLibrary(NvmlProgram program) {
    if (nvml == nullptr) {
        // Every symbol bound now, a broken library fails here and not in a
        // later call; its symbols stay out of the global scope.
        nvml = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
        if (nvml == nullptr) {
            return false;
        }
        fillNvmlSlots(
            [](const char* name) { return reinterpret_cast<AnyFunction>(dlsym(nvml, name)); });
    }
    return nvmlSlotsHold(program);
}
