#include "peer_gone.h"

bool peerGone(boost::asio::ip::tcp::socket::native_handle_type /*socket*/) {
    return false;
}
