// The long-running mode: one poller, its latest poll published for the
// textfile writer and the HTTP listener, until a stop request.
#pragma once

#include "command_line.h"

// Runs until stopped: 0 when stopped, 2 when the listener cannot start or
// the textfile cannot be written at all.
int runLongRunning(const CommandLine& line);
