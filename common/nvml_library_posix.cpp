// Linux: NVML is linked at load time; a program that runs has it.
#include "nvml_library.h"

void restrictLibrarySearch() {}

bool openNvmlLibrary(std::initializer_list<std::string_view> /*calls*/) {
    return true;
}
