/*
 * Supplies the calling process's ID on POSIX, as an unsigned int.
 */
#include "scenario.h"

#include <unistd.h>

unsigned int selfProcessId() {
    return static_cast<unsigned int>(getpid());
}
