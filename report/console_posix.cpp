// POSIX: a terminal takes bytes, so there is no console to write to.
#include "console.h"

void* consoleOf(std::FILE* /*stream*/) {
    return nullptr;
}

void writeConsole(void* /*console*/, std::u16string_view /*text*/) {}
