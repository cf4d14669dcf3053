// Windows: korvane-metrics as a service of its own process, when the service
// manager started it.
#pragma once

#include <optional>
#include <string>
#include <vector>

// Runs the program as a service when the service manager started it: the
// run takes args (the command line of the service's binary path, UTF-8)
// followed by the start parameters, stops at the manager's stop, shutdown and
// preshutdown controls, and its exit status is reported to the manager and
// returned. Nothing when the program was not started by the manager (a
// console run), without having run anything.
std::optional<int> runAsService(const std::vector<std::string>& args);
