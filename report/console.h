// Standard output when it is a console, which takes text as UTF-16
// (WriteConsoleW) rather than as bytes in its code page. Everywhere else (a
// pipe, a file, any POSIX terminal) bytes go to the C stream as they are.
#pragma once

#include <cstdio>
#include <string_view>

// The console stream writes to, or nullptr when it writes elsewhere.
void* consoleOf(std::FILE* stream);

// Writes text to that console, all of it unless the console refuses it.
void writeConsole(void* console, std::u16string_view text);
