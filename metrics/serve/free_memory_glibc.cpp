/*
 * Has glibc trim its free heap memory, leaving no top padding.
 */
#include "free_memory.h"

#include <malloc.h>

void releaseFreeMemory() {
    (void)malloc_trim(0);
}
