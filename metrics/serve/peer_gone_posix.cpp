#include "peer_gone.h"

#include <poll.h>

bool peerGone(boost::asio::ip::tcp::socket::native_handle_type socket) {
    // POLLRDHUP: the peer's FIN has arrived, even behind unread bytes (a TLS
    // client's close_notify).
    pollfd state{socket, POLLRDHUP, 0};
    if (poll(&state, 1, 0) < 0) {
        return false;
    }
    return (state.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}
