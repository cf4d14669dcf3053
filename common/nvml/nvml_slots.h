// What the NVML loaders (nvml_library_<platform>.cpp) share: the functions
// of nvml.h defined as forwarders through one slot each, which the loader
// fills from the library it loaded. Callers keep calling NVML by name. A
// forwarder whose slot is empty answers NVML_ERROR_FUNCTION_NOT_FOUND
// (nvmlErrorString: "Function Not Found").
#pragma once

#include "nvml.h"

// void (*)() is the function pointer type GCC lets every other one convert
// through without -Wcast-function-type.
using AnyFunction = void (*)();

// Fills every slot with lookup(name): the library's function of that name,
// or null where it has none.
void fillNvmlSlots(AnyFunction (*lookup)(const char* name));

// True when every call the program needs has a filled slot.
bool nvmlSlotsHold(NvmlProgram program);
