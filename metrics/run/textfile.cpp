// The names of AtomicTextFile's temporary files, on every platform.
#include "textfile.h"

#include <algorithm>

namespace {

template <class Char>
bool isTemporary(std::basic_string_view<Char> finalName, std::basic_string_view<Char> name) {
    // Spelled out by character so that it serves both char and wchar_t; there is no terminator,
    // hence the explicit length below.
    constexpr Char kSuffix[] = {'.', 't', 'm', 'p'};
    const std::basic_string_view<Char> suffix(kSuffix, 4);
    // The length test comes first: it keeps the index and the unsigned subtractions below in
    // range.
    if (finalName.empty() || name.size() < finalName.size() + 1 + 1 + suffix.size() ||
        name.substr(0, finalName.size()) != finalName || name[finalName.size()] != Char('.') ||
        name.substr(name.size() - suffix.size()) != suffix) {
        return false;
    }
    // For "korvane.prom" and "korvane.prom.4711.tmp": 21 - 12 - 1 - 4 = 4 characters from 13,
    // "4711".
    const std::basic_string_view<Char> digits =
        name.substr(finalName.size() + 1, name.size() - finalName.size() - 1 - suffix.size());
    return !digits.empty() &&
           std::ranges::all_of(digits, [](Char c) { return c >= Char('0') && c <= Char('9'); });
}

} // namespace

// Not a template, so strings and character arrays convert to the view.
bool isTemporaryName(std::string_view finalName, std::string_view name) {
    return isTemporary(finalName, name);
}

bool isTemporaryName(std::wstring_view finalName, std::wstring_view name) {
    return isTemporary(finalName, name);
}
