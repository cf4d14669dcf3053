#include "proc_stat.h"

#include <charconv>

std::optional<ProcStat> parseProcStat(std::string_view text) {
    // "pid (name) state ppid pgrp session ...": the name may hold spaces and
    // parentheses, so it runs from the first '(' to the last ')'.
    // The last ')' by forward searches from the '(' (memchr, which scans a
    // word at a time) rather than rfind, which steps back byte by byte.
    const std::size_t open = text.find('(');
    if (open == std::string_view::npos) {
        return std::nullopt;
    }
    std::size_t close = std::string_view::npos;
    for (std::size_t at = text.find(')', open); at != std::string_view::npos;
         at = text.find(')', at + 1)) {
        close = at;
    }
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = text.substr(close + 1);
    long long field = 0;
    // Fields after the name: state, ppid, pgrp, session.
    for (int index = 3; index <= 6; ++index) {
        if (rest.size() < 2 || rest[0] != ' ') {
            return std::nullopt;
        }
        rest.remove_prefix(1);
        if (index == 3) {
            const std::size_t end = rest.find(' ');
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
            continue;
        }
        auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), field);
        if (ec != std::errc()) {
            return std::nullopt;
        }
        rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    }
    return ProcStat{static_cast<std::uint32_t>(field), text.substr(open + 1, close - open - 1)};
}

std::optional<std::uint64_t> parseProcStatStartTime(std::string_view text) {
    const std::size_t close = text.rfind(')');
    if (close == std::string_view::npos || text.find('(') > close) {
        return std::nullopt;
    }
    // Field 3 (the state) is the first after the name; field 22 the 20th.
    std::string_view rest = text.substr(close + 1);
    for (int index = 3; index < 22; ++index) {
        if (rest.size() < 2 || rest[0] != ' ') {
            return std::nullopt;
        }
        const std::size_t end = rest.find(' ', 1);
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        rest.remove_prefix(end);
    }
    if (rest.size() < 2 || rest[0] != ' ') {
        return std::nullopt;
    }
    rest.remove_prefix(1);
    std::uint64_t start = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), start);
    if (ec != std::errc() || (end != rest.data() + rest.size() && *end != ' ' && *end != '\n')) {
        return std::nullopt;
    }
    return start;
}
