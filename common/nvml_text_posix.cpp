// Linux: NVML's names are the process's own bytes; anything that is not
// well-formed UTF-8 becomes U+FFFD.
#include "nvml_text.h"

#include "text.h"

void appendNvmlText(std::string& out, std::string_view bytes) {
    for (const char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            appendUtf8(out, decodeUtf8(bytes));
            return;
        }
    }
    out.append(bytes); // ASCII is UTF-8 as it stands
}
