#include "program.h"

#include "collect.h"
#include "command_line.h"
#include "exposition.h"
#include "long_running.h"
#include "nvml_library.h"
#include "textfile.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kCollected = 0;
constexpr int kNvmlFailed = 1;
constexpr int kCannotWrite = 2;

void say(std::FILE* stream, std::string_view text) {
    (void)std::fwrite(text.data(), 1, text.size(), stream);
}

void complain(std::string_view text) {
    say(stderr, "korvane-metrics: ");
    say(stderr, text);
    say(stderr, "\n");
}

bool toStandardOutput(const Collection& c) {
    bool written = true;
    writeExposition(c, [&written](std::string_view piece) {
        written = written && std::fwrite(piece.data(), 1, piece.size(), stdout) == piece.size();
    });
    written = std::fflush(stdout) == 0 && written;
    if (!written) {
        complain("cannot write to standard output");
    }
    return written;
}

bool toTextfile(const Collection& c, const std::string& path) {
    AtomicTextFile file(path);
    bool written = file.open();
    if (written) {
        writeExposition(c, [&file](std::string_view piece) { (void)file.write(piece); });
        written = file.commit();
    }
    if (!written) {
        complain(file.error());
    }
    return written;
}

} // namespace

int runMetrics(int argc, char** argv) {
    useBinaryStandardOutput();
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const CommandLine line = parseCommandLine(args);
    switch (line.action) {
    case CommandLine::Action::Help:
        say(stdout, usageText());
        return std::fflush(stdout) == 0 ? kCollected : kCannotWrite;
    case CommandLine::Action::Version:
        say(stdout, versionText());
        return std::fflush(stdout) == 0 ? kCollected : kCannotWrite;
    case CommandLine::Action::UsageError:
        complain(line.problem);
        say(stderr, usageText());
        return kCannotWrite;
    case CommandLine::Action::LongRunning:
        return runLongRunning(line); // it opens the library itself, again until it works
    case CommandLine::Action::Print:
    case CommandLine::Action::Textfile:
        break;
    }

    const Collection c = openNvmlLibrary(NvmlProgram::metrics) ? collectMetrics() : libraryMissing();
    const bool written = line.action == CommandLine::Action::Textfile ? toTextfile(c, line.path)
                                                                      : toStandardOutput(c);
    if (!written) {
        return kCannotWrite;
    }
    return c.up ? kCollected : kNvmlFailed;
}
