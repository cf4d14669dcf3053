#include "command_line.h"

CommandLine parseCommandLine(std::span<const std::string_view> args) {
    CommandLine line;
    if (args.empty()) {
        return line;
    }
    const std::string_view first = args[0];
    if (args.size() == 1 && first == "--help") {
        line.action = CommandLine::Action::Help;
    } else if (args.size() == 1 && first == "--version") {
        line.action = CommandLine::Action::Version;
    } else if (first == "--textfile" && args.size() == 2 && !args[1].empty()) {
        line.action = CommandLine::Action::Textfile;
        line.path = args[1];
    } else {
        line.action = CommandLine::Action::UsageError;
        if (first == "--textfile") {
            line.problem = args.size() < 2 || args[1].empty() ? "--textfile needs a path"
                                                              : "too many arguments";
        } else if (first == "--help" || first == "--version") {
            line.problem = "too many arguments";
        } else {
            line.problem = "unknown argument: " + std::string(first);
        }
    }
    return line;
}

std::string_view usageText() {
    return "Usage: korvane-metrics [--textfile PATH]\n"
           "Prints every NVIDIA GPU and its processes, with their sessions and users, as\n"
           "Prometheus metrics (text format 0.0.4) on standard output.\n"
           "\n"
           "  --textfile PATH  write them to PATH instead, atomically (for the textfile\n"
           "                   collector of node_exporter or windows_exporter)\n"
           "  --help           show this text\n"
           "  --version        show the version\n"
           "\n"
           "Exit status: 0 when every GPU was collected; 1 when NVML failed (the metrics,\n"
           "with korvane_up 0, are still written); 2 for a usage error or a file that\n"
           "cannot be written.\n";
}

std::string_view versionText() {
    return "korvane-metrics " KORVANE_VERSION "\n";
}
