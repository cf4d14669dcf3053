// A program left running while a test looks at what it does, for the
// long-running mode: its standard output and error go to files, and the
// test ends it by its ID.
#pragma once

#include "child_process.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

class BackgroundChild {
  public:
    // Starts program with args and the test's environment plus extra; its
    // standard output and error go to outPath and errPath.
    BackgroundChild(const std::string& program, const std::vector<std::string>& args,
                    const Environment& extra, const std::string& outPath,
                    const std::string& errPath);
    ~BackgroundChild(); // kills the child if it still runs, and reaps it
    BackgroundChild(const BackgroundChild&) = delete;
    BackgroundChild& operator=(const BackgroundChild&) = delete;

    bool started() const;
    long pid() const;
    // Asks the child to stop as a service manager does: SIGTERM on POSIX;
    // on Windows, which has no such request for a console-less child, it
    // ends the child at once (TerminateProcess, exit code 0xDEAD).
    void requestStop();
    // Waits up to limit for the child's end: its exit code, or -1 when it
    // did not end in time (it is then killed) or ended by a signal.
    int wait(std::chrono::milliseconds limit);
    // Seconds from requestStop to the child's end, after wait; -1 without
    // a requestStop.
    double stopSeconds() const;

    struct State;

  private:
    std::unique_ptr<State> state_;
};
