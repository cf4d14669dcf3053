// The usage labels of Linux. Every cron job, ssh command, setsid or
// systemd-run job is a session of its own there, so keying the counters by
// session makes new owners, and new series, with every job: a day of a
// host's short jobs is thousands of owners. The labels kept bound the owners
// by users, pods, containers and Slurm jobs; --usage.labels brings sessions
// back.
#include "command_line.h"

OwnerLabelSet defaultUsageLabels() {
    return defaultOwnerLabels(false);
}
