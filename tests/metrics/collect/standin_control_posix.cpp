/*
 * Finds the control functions by name in the library already in the process, once, and hands out
 * the same table from then on.
 */
#include "standin_control_common.h"

#include <dlfcn.h>

#include <stdexcept>

const StandInControls& standInControls() {
    // A throw in here leaves the static unset, so a call made too early fails and a later one
    // looks again.
    static const StandInControls controls = [] {
        // The library the test loader opened: the same path, already loaded.
        void* library = dlopen(KORVANE_STANDIN_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
        if (library == nullptr) {
            throw std::runtime_error("the stand-in is not loaded");
        }
        // The handle stays open, which keeps the library loaded and these pointers valid.
        StandInControls c;
        c.reload = reinterpret_cast<void (*)(const char*)>(dlsym(library, "standInReload"));
        c.setClock =
            reinterpret_cast<void (*)(unsigned long long)>(dlsym(library, "standInSetClock"));
        c.epochAtZero =
            reinterpret_cast<unsigned long long (*)()>(dlsym(library, "standInEpochAtZero"));
        if (c.reload == nullptr || c.setClock == nullptr || c.epochAtZero == nullptr) {
            throw std::runtime_error("the stand-in has no controls");
        }
        return c;
    }();
    return controls;
}
