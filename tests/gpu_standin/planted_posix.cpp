// Linked into the planted stand-in only: the GPU stand-in that says when a
// process loads it, for tests that plant it where no program may take
// libnvidia-ml.so.1 from. On load it writes kPlantedAnnouncement to standard
// output.
#include "planted_posix.h"

#include <unistd.h>

namespace {

__attribute__((constructor)) void announce() {
    // Nothing to do about a failed write: the test then sees no announcement.
    const ssize_t written =
        write(STDOUT_FILENO, kPlantedAnnouncement, sizeof kPlantedAnnouncement - 1);
    (void)written;
}

} // namespace
