// korvane-metrics' command line: nothing, "--textfile PATH", "--help" or
// "--version"; anything else is a usage error.
#pragma once

#include <span>
#include <string>
#include <string_view>

struct CommandLine {
    enum class Action { Print, Textfile, Help, Version, UsageError };
    Action action = Action::Print;
    std::string path;    // for Textfile
    std::string problem; // for UsageError, a line for a human
};

// args without the program's name.
CommandLine parseCommandLine(std::span<const std::string_view> args);

std::string_view usageText();
std::string_view versionText();
