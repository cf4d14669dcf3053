// The families of who holds which GPU: korvane_gpu_allocation_info for what
// containers hold, korvane_gpu_allocatable_info for what the kubelet can
// allocate; each left out when it has no sample.
#pragma once

#include "exposition.h"
#include "gpu_allocation.h"

#include <span>
#include <string>

void appendAllocationFamilies(std::string& out, MetricsFormat format,
                              std::span<const GpuAllocation> held,
                              std::span<const GpuAllocation> allocatable);
