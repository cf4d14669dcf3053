// Binding the listen addresses: names resolved, every-address forms on one
// dual-stack socket where the system allows it.
#pragma once

#include "serving_parts.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <vector>

// Binds address (its text for the messages) and listens: one acceptor, or
// two where IPv4 and IPv6 are bound apart, appended to out. False with the
// reason in error.
bool bindListenAddress(boost::asio::io_context& ioc, const std::string& text,
                       const ListenAddress& address,
                       std::vector<boost::asio::ip::tcp::acceptor>& out, std::string& error);

// "127.0.0.1:9400" or "[::1]:9400".
std::string describe(const boost::asio::ip::tcp::endpoint& endpoint);
