/*
 * Takes over the listening sockets that systemd opened for this process. The environment is
 * parsed, then cleared, and each descriptor is checked before it joins the list. The first bad one
 * ends the call, with those before it already in sockets.
 */
#include "systemd_sockets.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// With LISTEN_FDS=2 the descriptors are 3 and 4.
constexpr int kFirstPassed = 3; // SD_LISTEN_FDS_START

// Gives -1 for unset, empty, overflowing or partly numeric text: "3x" stops at the x, short of the
// end. The caller's test refuses -1 for either variable.
long number(const char* text) {
    if (text == nullptr) {
        return -1;
    }
    std::string_view s(text);
    long value = -1;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    return ec == std::errc() && end == s.data() + s.size() ? value : -1;
}

} // namespace

// The environment is read and cleared here once, as the listener starts: the
// program changes it nowhere else.
// NOLINTBEGIN(concurrency-mt-unsafe)
bool systemdSockets(std::vector<PassedSocket>& sockets, std::string& error) {
    const long pid = number(std::getenv("LISTEN_PID"));
    const long count = number(std::getenv("LISTEN_FDS"));
    // Variables inherited from another process carry its pid, so its descriptors are not mistaken
    // for ours.
    if (pid != static_cast<long>(getpid()) || count <= 0) {
        error = "--web.systemd-socket: no sockets passed by systemd (LISTEN_PID, LISTEN_FDS)";
        return false;
    }
    // Not for the programs this one starts.
    (void)unsetenv("LISTEN_PID");
    (void)unsetenv("LISTEN_FDS");
    (void)unsetenv("LISTEN_FDNAMES");
    // NOLINTEND(concurrency-mt-unsafe)
    for (int fd = kFirstPassed; fd < kFirstPassed + count; ++fd) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        int type = 0;
        int listening = 0;
        socklen_t size = sizeof type;
        socklen_t size2 = sizeof listening;
        // The family test turns away Unix sockets, and SO_ACCEPTCONN is nonzero only once listen
        // was called.
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            (address.ss_family != AF_INET && address.ss_family != AF_INET6) ||
            getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM ||
            getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size2) != 0 || listening == 0) {
            error = "--web.systemd-socket: descriptor " + std::to_string(fd) +
                    " is not a listening TCP socket";
            return false;
        }
        (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
        sockets.push_back({fd, address.ss_family == AF_INET6});
    }
    return true;
}
