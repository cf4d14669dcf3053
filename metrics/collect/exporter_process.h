// The exporter's own process as the OS counts it: Linux from /proc/self,
// Windows from the process APIs. Nothing when the OS does not tell.
#pragma once

#include "exporter_metrics.h"

#include <optional>

std::optional<ExporterProcess> readExporterProcess();
