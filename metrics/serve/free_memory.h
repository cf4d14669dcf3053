// Gives the memory the allocator holds free back to the system: called after
// a burst of connections, so that a peak does not stay resident.
// free_memory_glibc.cpp (malloc_trim), free_memory_windows.cpp (nothing).
#pragma once

void releaseFreeMemory();
