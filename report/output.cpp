#include "output.h"

#include "console.h"
#include "nvml_text.h"
#include "text.h"

#include <charconv>

namespace {

// The most bytes a number or a UTF-8 encoded wide character takes.
constexpr std::size_t kNumberLength = 24; // every 64-bit value
constexpr std::size_t kUtf8PerWide = 4;
constexpr std::size_t kUtf8PerNvmlByte = 3; // U+FFFD for an invalid byte, or one ANSI character

template <typename T> void appendNumber(std::string& buffer, T v) {
    char digits[kNumberLength];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
    (void)ec; // 24 characters hold every 64-bit value
    buffer.append(digits, end);
}

} // namespace

Output::Output(std::FILE* sink)
    : sink_(sink), console_(sink != nullptr ? consoleOf(sink) : nullptr) {
    buffer_.reserve(kCapacity);
}

Output::~Output() {
    flush();
    if (console_ != nullptr) {
        consoleBuffer_.clear();
        consoleText_.finish(consoleBuffer_);
        writeConsole(console_, consoleBuffer_);
    }
}

Output& Output::i32(std::int32_t v) {
    makeRoom(kNumberLength);
    appendNumber(buffer_, v);
    return *this;
}

Output& Output::u32(std::uint32_t v) {
    makeRoom(kNumberLength);
    appendNumber(buffer_, v);
    return *this;
}

Output& Output::u64(std::uint64_t v) {
    makeRoom(kNumberLength);
    appendNumber(buffer_, v);
    return *this;
}

Output& Output::bounded(const char* s, std::size_t maxLength) {
    return text(boundedText(s, maxLength));
}

Output& Output::name(std::string_view bytes, bool wideRecord) {
    makeRoom(bytes.size() * kUtf8PerNvmlByte);
    const std::size_t from = buffer_.size();
    appendNvmlText(buffer_, bytes);
    sanitizeName(buffer_, from, wideRecord);
    return *this;
}

Output& Output::name(std::wstring_view w, bool wideRecord) {
    makeRoom(w.size() * kUtf8PerWide);
    const std::size_t from = buffer_.size();
    appendUtf8(buffer_, w);
    sanitizeName(buffer_, from, wideRecord);
    return *this;
}

void Output::flush() {
    if (sink_ == nullptr) {
        return;
    }
    // A failed write has nowhere better to be reported than standard output
    // itself, so the run goes on as it would.
    if (console_ != nullptr) {
        (void)std::fflush(sink_); // whatever reached the stream comes first
        consoleBuffer_.clear();
        consoleText_.convert(buffer_, consoleBuffer_);
        buffer_.clear();
        writeConsole(console_, consoleBuffer_);
        return;
    }
    if (!buffer_.empty()) {
        (void)std::fwrite(buffer_.data(), 1, buffer_.size(), sink_);
        buffer_.clear();
    }
    (void)std::fflush(sink_);
}
