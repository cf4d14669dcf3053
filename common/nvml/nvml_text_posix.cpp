// Linux: NVML's names are the process's own bytes; anything that is not
// well-formed UTF-8 becomes U+FFFD.
#include "nvml_text.h"

#include "text.h"

void appendNvmlText(std::string& out, std::string_view bytes) {
    appendValidUtf8(out, bytes);
}
