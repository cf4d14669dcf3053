#include "wait.h"

#include <windows.h>

void blockFor(std::uint32_t milliseconds) {
    // Never INFINITE: the longest count asked for is 4294967000.
    Sleep(static_cast<DWORD>(milliseconds));
}
