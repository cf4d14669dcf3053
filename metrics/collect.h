// Taking korvane-metrics' figures from NVML and the OS.
#pragma once

#include "collection.h"

#include <initializer_list>
#include <string_view>

// Every NVML function collectMetrics calls, for openNvmlLibrary.
extern const std::initializer_list<std::string_view> kNvmlCalls;

// One run: NVML initialised, every device and its processes read, the OS
// asked once about all processes, NVML shut down. Failures are recorded in
// the collection (up false for those that cut collection short).
Collection collectMetrics();

// The collection of a run that found no NVML library.
Collection libraryMissing();
