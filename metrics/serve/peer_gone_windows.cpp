#include "peer_gone.h"

// The handle by value, as the Linux version takes its descriptor.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
bool peerGone(boost::asio::ip::tcp::socket::native_handle_type /*socket*/) {
    return false;
}
