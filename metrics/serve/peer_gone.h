// Whether the client of a connection has closed its side: a password check
// waiting for a gone client is dropped. peer_gone_posix.cpp, and
// peer_gone_windows.cpp (never: the Windows build has no password checks).
#pragma once

#include <boost/asio/ip/tcp.hpp>

bool peerGone(boost::asio::ip::tcp::socket::native_handle_type socket);
