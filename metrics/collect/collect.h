// Taking korvane-metrics' figures from NVML and the OS in one whole run.
#pragma once

#include "collection.h"
#include "nvml_reads.h"

// One run: NVML initialised, every device and its processes read, the OS
// asked once about all processes, NVML shut down. Failures are recorded in
// the collection (up false for those that cut collection short). Only the
// collectors on are read.
Collection collectMetrics(const Collectors& on = Collectors());

// The collection of a run that found no NVML library.
Collection libraryMissing();
