// Windows: a console is written with WriteConsoleW, which shows every
// character whatever the console's code page.
#include "console.h"

#include <windows.h>

#include <io.h>

#include <algorithm>
#include <cstddef>

void* consoleOf(std::FILE* stream) {
    const int descriptor = _fileno(stream);
    if (descriptor < 0) {
        return nullptr;
    }
    // The C runtime gives the handle as an integer.
    auto* const handle =
        reinterpret_cast<HANDLE>(_get_osfhandle(descriptor)); // NOLINT(performance-no-int-to-ptr)
    DWORD mode = 0;
    if (handle == INVALID_HANDLE_VALUE || GetConsoleMode(handle, &mode) == 0) {
        return nullptr; // a pipe, a file, or no standard output at all
    }
    return handle;
}

void writeConsole(void* console, std::u16string_view text) {
    // Pieces the console host takes in one call on every Windows version,
    // never cutting a surrogate pair.
    constexpr std::size_t kPiece = 8192;
    wchar_t piece[kPiece];
    while (!text.empty()) {
        std::size_t length = std::min(text.size(), kPiece);
        if (length < text.size() && text[length - 1] >= 0xD800 && text[length - 1] <= 0xDBFF) {
            --length;
        }
        std::copy_n(text.begin(), length, piece);
        DWORD written = 0;
        if (WriteConsoleW(console, piece, static_cast<DWORD>(length), &written, nullptr) == 0 ||
            written == 0) {
            return; // nowhere better to report it than the console itself
        }
        text.remove_prefix(std::min<std::size_t>(written, length));
    }
}
