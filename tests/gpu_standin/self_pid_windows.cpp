/*
 * Supplies the calling process's ID on Windows, as an unsigned int.
 */
#include "scenario.h"

#include <windows.h>

unsigned int selfProcessId() {
    return static_cast<unsigned int>(GetCurrentProcessId());
}
