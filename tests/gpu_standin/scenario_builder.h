// Scenario text for the GPU stand-in, built a line at a time (see
// scenario.h for the lines): words joined by blanks, numbers written in
// decimal, texts quoted with quoted().
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>
#include <utility>

// A text word: in double quotes, with the scenario's escapes where needed.
struct Quoted {
    std::string text;
};

inline Quoted quoted(std::string text) {
    return Quoted{std::move(text)};
}

class ScenarioBuilder {
  public:
    // One line of words.
    template <typename... Words> ScenarioBuilder& line(const Words&... words) {
        bool first = true;
        ((text_ += first ? "" : " ", first = false, append(words)), ...);
        text_ += '\n';
        return *this;
    }
    // A line "device I WORDS...".
    template <typename... Words> ScenarioBuilder& device(unsigned int i, const Words&... words) {
        return line("device", i, words...);
    }
    // nvmlSystemGetProcessName's answer for pid: status, and name if given.
    ScenarioBuilder& process(std::uint32_t pid, unsigned int status) {
        return line("process", pid, status);
    }
    ScenarioBuilder& process(std::uint32_t pid, unsigned int status, const std::string& name) {
        return line("process", pid, status, quoted(name));
    }
    // Lines another builder made, after these.
    ScenarioBuilder& add(const std::string& lines) {
        text_ += lines;
        return *this;
    }

    const std::string& text() const { return text_; }
    operator std::string() const { return text_; } // NOLINT: a builder stands for its text

  private:
    void append(const Quoted& q) {
        text_ += '"';
        for (const char ch : q.text) {
            const auto byte = static_cast<unsigned char>(ch);
            if (ch == '"' || ch == '\\') {
                text_ += '\\';
                text_ += ch;
            } else if (byte < 0x20 || byte >= 0x7f) {
                char hex[5];
                (void)std::snprintf(hex, sizeof hex, "\\x%02X", byte);
                text_ += hex;
            } else {
                text_ += ch;
            }
        }
        text_ += '"';
    }
    void append(const std::string& word) { text_ += word; }
    void append(const char* word) { text_ += word; }
    template <typename Number>
    requires std::is_integral_v<Number>
    void append(Number n) { text_ += std::to_string(n); }

    std::string text_;
};
