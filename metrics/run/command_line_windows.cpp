// The usage labels of Windows: a session there is a login (the console, a
// remote desktop), as few as the users, so it stays a label of its owners.
#include "command_line.h"

OwnerLabelSet defaultUsageLabels() {
    return defaultOwnerLabels(true);
}
