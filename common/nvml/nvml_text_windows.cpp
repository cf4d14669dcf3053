// Windows: NVML's names are in the system's ANSI code page.
#include "nvml_text.h"

#include "text.h"

#include <windows.h>

void appendNvmlText(std::string& out, std::string_view bytes) {
    bool ascii = true;
    for (const char c : bytes) {
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    }
    if (ascii || bytes.empty()) {
        out.append(bytes); // every ANSI code page keeps ASCII as it is
        return;
    }
    const int length = static_cast<int>(bytes.size()); // NVML's buffers are small
    const int units = MultiByteToWideChar(CP_ACP, 0, bytes.data(), length, nullptr, 0);
    if (units <= 0) {
        appendUtf8(out, std::wstring(bytes.size(), L'\xFFFD'));
        return;
    }
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    (void)MultiByteToWideChar(CP_ACP, 0, bytes.data(), length, wide.data(), units);
    appendUtf8(out, wide);
}
