// The listening sockets systemd passes to a socket-activated service
// (LISTEN_PID, LISTEN_FDS: descriptors from 3). systemd_sockets_posix.cpp;
// systemd_sockets_windows.cpp refuses.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <vector>

struct PassedSocket {
    boost::asio::ip::tcp::acceptor::native_handle_type handle;
    bool v6 = false;
};

// The passed TCP listening sockets; false with the reason in error when
// there are none or one is not a listening TCP socket.
bool systemdSockets(std::vector<PassedSocket>& sockets, std::string& error);
