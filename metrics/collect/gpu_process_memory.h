// Processes' GPU memory from the system's own counters, for GPUs where NVML
// has no figure (Windows GPUs in WDDM mode): on Windows the "GPU Process
// Memory" performance counters, matched to NVML's devices by the display
// adapters' PCI locations (gpu_process_memory_windows.cpp); Linux has no
// such counters (gpu_process_memory_linux.cpp).
#pragma once

#include "collection.h"

#include <memory>
#include <vector>

class GpuProcessMemory {
  public:
    GpuProcessMemory();
    ~GpuProcessMemory();
    GpuProcessMemory(const GpuProcessMemory&) = delete;
    GpuProcessMemory& operator=(const GpuProcessMemory&) = delete;

    // One read of the counters for every process of gpus: memoryUsed where
    // NVML gave none, memoryShared (see process_memory_counters.h). Counters
    // that cannot be opened are logged once and not tried again; a read that
    // fails is logged once and leaves the figures as NVML gave them.
    void fill(std::vector<GpuMetrics>& gpus);

  private:
    struct State;
    std::unique_ptr<State> state_;
};
