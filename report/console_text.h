// Standard output's UTF-8 as the UTF-16 text a console takes. Platform-neutral,
// so that the conversion is tested everywhere; only Windows writes it to a
// console (console.h).
#pragma once

#include <cstdint>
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
    // Takes b as the next byte of the sequence begun if it can be one, else
    // gives the sequence up and answers false.
    bool continueSequence(unsigned char b, std::u16string& out);
    // b outside a sequence: a character of its own, or a sequence's lead byte.
    void start(unsigned char b, std::u16string& out);
    void abandonSequence(std::u16string& out);

    char32_t code_ = 0;        // the code point decoded so far
    unsigned int needed_ = 0;  // continuation bytes still to come
    unsigned int taken_ = 0;   // bytes of the sequence already taken
    unsigned char low_ = 0x80; // the range the next continuation byte must be in
    unsigned char high_ = 0xBF;
};
