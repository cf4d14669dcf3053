// Windows: placeholder until nvml.dll is loaded by full path.
#include "nvml_library.h"

void restrictLibrarySearch() {}

bool openNvmlLibrary(std::initializer_list<std::string_view> /*calls*/) {
    return true;
}
