// Standard output's UTF-8 as the UTF-16 text a console takes. Platform-neutral,
// so that the conversion is tested everywhere; only Windows writes it to a
// console (console.h).
#pragma once

#include "text.h"

#include <string>
#include <string_view>

class ConsoleText {
  public:
    // Appends the UTF-16 of the stream's next chunk to out. "\n" becomes
    // "\r\n", as the C runtime's text mode writes it to a pipe or a file;
    // every byte that does not start a well-formed UTF-8 sequence becomes
    // one U+FFFD. A sequence the chunk ends inside is carried over and
    // completed by the next chunk.
    void convert(std::string_view chunk, std::u16string& out);

    // Ends the stream: a sequence still incomplete becomes U+FFFD, one per byte.
    void finish(std::u16string& out);

  private:
    Utf8Decoder decoder_;
};
