// The one writer for standard output. Every byte Korvane prints goes through
// it, so narrow text, numbers and wide names stay in program order; wide
// names are written as UTF-8. To a Windows console the UTF-8 is written as
// UTF-16 instead (console.h), so that every name shows whatever the
// console's code page; to a pipe or a file it goes as it is.
#pragma once

#include "console_text.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

class Output {
  public:
    explicit Output(std::FILE* sink);
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output();

    Output& text(std::string_view s) {
        makeRoom(s.size());
        buffer_.append(s);
        return *this;
    }
    Output& ch(char c) {
        makeRoom(1);
        buffer_.push_back(c);
        return *this;
    }
    Output& i32(std::int32_t v);
    Output& u32(std::uint32_t v);
    Output& u64(std::uint64_t v);
    // Narrow bytes of at most maxLength, stopping at the first NUL.
    Output& bounded(const char* s, std::size_t maxLength);
    // A process name from outside, as UTF-8 made safe for a report line or,
    // with wideRecord, for a "#~#"-delimited record. Narrow names are NVML's,
    // converted from its encoding.
    Output& name(std::string_view bytes, bool wideRecord);
    Output& name(std::wstring_view w, bool wideRecord);

    // Hands the buffered bytes to the sink and flushes it. To a console, a
    // UTF-8 sequence the buffer ends inside waits for the next flush.
    void flush();

    // What has been written and not yet flushed; with a null sink this is
    // everything, which is how tests read it.
    const std::string& pending() const { return buffer_; }

  private:
    static constexpr std::size_t kCapacity = std::size_t{64} * 1024;
    // Spills the buffer before an append of up to n bytes that would take it
    // past its capacity, so that it is never reallocated; with a null sink
    // it grows instead.
    void makeRoom(std::size_t n) {
        if (buffer_.size() + n > kCapacity && sink_ != nullptr) {
            flush();
        }
    }

    std::FILE* sink_;
    void* console_; // the console the sink writes to, or null
    std::string buffer_;
    ConsoleText consoleText_;
    std::u16string consoleBuffer_;
};
