// Linux has no per-process counters of its own: NVML's figures stand.
#include "gpu_process_memory.h"

struct GpuProcessMemory::State {};

GpuProcessMemory::GpuProcessMemory() = default;
GpuProcessMemory::~GpuProcessMemory() = default;

void GpuProcessMemory::fill(std::vector<GpuMetrics>& /*gpus*/) {}
