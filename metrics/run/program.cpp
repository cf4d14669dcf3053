/*
 * Parses the command line and carries out the one action it names: help, version or a usage error
 * as plain text, the long run, or a single collection. A single collection goes to a textfile or
 * to standard output through the same exposition writer. The log options are set before either
 * kind of run, with a different default format for each.
 */
#include "program.h"

#include "collect.h"
#include "command_line.h"
#include "exposition.h"
#include "log.h"
#include "long_running.h"
#include "nvml_library.h"
#include "passwd_file.h"
#include "textfile.h"
#include "textfile_writer.h"

#include <cstdio>
#include <functional>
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

bool toStandardOutput(const Collection& c) {
    bool written = true;
    writeExposition(c, [&written](std::string_view piece) {
        // After the first short write the remaining pieces are skipped, so that nothing follows a
        // gap.
        written = written && std::fwrite(piece.data(), 1, piece.size(), stdout) == piece.size();
    });
    // The flush comes first in the expression so that it runs even after a failed write; stdio
    // buffers, so a full disk may only show here.
    written = std::fflush(stdout) == 0 && written;
    if (!written) {
        logMessage(LogLevel::Error, "cannot write to standard output");
    }
    return written;
}

bool toTextfile(const Collection& c, const std::string& path) {
    return TextfileWriter(path).write([&c](const std::function<void(std::string_view)>& sink) {
        writeExposition(c, sink);
    }) == TextfileWriter::Outcome::Written;
}

} // namespace

int runMetrics(int argc, char** argv) {
    useBinaryStandardOutput();
    // Leaves out the program's name; with argc 0 the range is empty instead of starting past its
    // end.
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const CommandLine line = parseCommandLine(args);
    setUserNamesRoot(line.rootfs,
                     [](const std::string& message) { logMessage(LogLevel::Warn, message); });
    switch (line.action) {
    case CommandLine::Action::Help:
        say(stdout, usageText());
        return std::fflush(stdout) == 0 ? kCollected : kCannotWrite;
    case CommandLine::Action::Version:
        say(stdout, versionText());
        return std::fflush(stdout) == 0 ? kCollected : kCannotWrite;
    case CommandLine::Action::UsageError:
        logMessage(LogLevel::Error, line.problem); // plain: the log is not set up
        say(stderr, usageText());
        return kCannotWrite;
    case CommandLine::Action::LongRunning:
        setLogOptions(line.logLevel, line.logFormat.value_or(LogFormat::Logfmt));
        return runLongRunning(line); // it opens the library itself, again until it works
    case CommandLine::Action::Print:
    case CommandLine::Action::Textfile:
        setLogOptions(line.logLevel, line.logFormat.value_or(LogFormat::Plain));
        break;
    }

    // Without the library there is still a collection to write, so the output is made in both
    // cases.
    const Collection c =
        openNvmlLibrary(NvmlProgram::metrics) ? collectMetrics(line.collectors) : libraryMissing();
    const bool written = line.action == CommandLine::Action::Textfile ? toTextfile(c, line.path)
                                                                      : toStandardOutput(c);
    // A failed write outranks a failed collection: when both happen the status is 2, not 1.
    if (!written) {
        return kCannotWrite;
    }
    return c.up ? kCollected : kNvmlFailed;
}
