/*
 * Passes a test's scenario and clock calls on to the functions standInControls() finds in the
 * loaded library.
 */
#include "standin_control.h"

#include "nvml_library.h"
#include "standin_control_common.h"

#include <stdexcept>

void standInScenario(const std::string& path) {
    if (!openNvmlLibrary(NvmlProgram::metrics)) {
        throw std::runtime_error("the stand-in does not load");
    }
    // Needs the library open: standInControls() throws when none is loaded.
    standInControls().reload(path.c_str());
    standInControls().setClock(0);
}

void standInClock(std::uint64_t ms) {
    standInControls().setClock(ms);
}

std::uint64_t standInEpochAtZero() {
    return standInControls().epochAtZero();
}
