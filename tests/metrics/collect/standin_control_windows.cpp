/*
 * Finds the control functions by their exported names in the nvml.dll already in the process, and
 * keeps them in one table for later calls.
 */
#include "standin_control_common.h"

#include <windows.h>

#include <stdexcept>

namespace {

template <typename Function> Function* found(HMODULE module, const char* name) {
    // A missing export stays null through both casts, for the caller to check; the step through
    // void* avoids warnings about unlike function types.
    return reinterpret_cast<Function*>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

} // namespace

const StandInControls& standInControls() {
    static const StandInControls controls = [] {
        // The library the test loader opened, by its module name.
        const HMODULE library = GetModuleHandleW(L"nvml.dll");
        // GetModuleHandleW loads nothing and adds no reference: the pointers hold only while the
        // module stays loaded.
        if (library == nullptr) {
            throw std::runtime_error("the stand-in is not loaded");
        }
        StandInControls c;
        c.reload = found<void(const char*)>(library, "standInReload");
        c.setClock = found<void(unsigned long long)>(library, "standInSetClock");
        c.epochAtZero = found<unsigned long long()>(library, "standInEpochAtZero");
        if (c.reload == nullptr || c.setClock == nullptr || c.epochAtZero == nullptr) {
            throw std::runtime_error("the stand-in has no controls");
        }
        return c;
    }();
    return controls;
}
