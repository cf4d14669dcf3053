// One run of korvane-metrics, from its command line to its exit status.
#pragma once

// 0 every device collected, 1 an NVML failure cut collection short, 2 a
// usage error or a file that cannot be written.
int runMetrics(int argc, char** argv);
