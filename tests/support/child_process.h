// Starting a program and collecting what it printed, for end-to-end tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct ChildResult {
    int exitCode = -1;  // -1 when the program could not be started or did not exit normally
    std::string out;    // standard output, bytes as they reached the pipe
    std::string err;    // standard error
    long pid = 0;       // the child's process ID
    double seconds = 0; // wall time from start to exit
    std::string ending; // how it ended, for failure messages: "exit 1", "signal 11", ...
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// Runs program with args (program name not included), the test's own
// environment plus extra, and waits for it to exit.
ChildResult runChild(const std::string& program, const std::vector<std::string>& args,
                     const Environment& extra = {});

// The environment entry that makes the loader find shared libraries in dir
// first (LD_LIBRARY_PATH, or PATH on Windows).
std::pair<std::string, std::string> libraryPathEntry(const std::string& dir);

// The platform's line end as it reaches a pipe from a text-mode stream.
const char* platformLineEnd();

// Rewrites every "\n" of text as the platform's line end.
std::string withPlatformLineEnds(const std::string& text);

// The session a child of this test process runs in.
long currentSessionId();

// The ANSI code page NVML's narrow texts are in (Windows), or 0 where they
// are read as UTF-8 (Linux).
unsigned int ansiCodePage();
