// The long-running mode: one poller, its latest poll published for the
// textfile writer and the HTTP listener, until a stop request.
#pragma once

#include "command_line.h"

// Runs until stopped: 0 when stopped, 2 when the listener cannot start or
// the first textfile write fails in a way that lasts.
int runLongRunning(const CommandLine& line);
