/*
 * Refuses every request for passed sockets, leaving the list untouched.
 */
#include "systemd_sockets.h"

bool systemdSockets(std::vector<PassedSocket>& /*sockets*/, std::string& error) {
    error = "--web.systemd-socket is not available on Windows";
    return false;
}
