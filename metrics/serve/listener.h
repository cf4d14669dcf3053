// The accept loop of one bound socket: each connection handed to a plain or
// a TLS session (with the TLS context in use). At the connection cap, the
// connection that has waited longest for a request is closed to make room;
// where none waits, the new one is accepted and closed at once.
#pragma once

#include "server_state.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>

class Listener : public std::enable_shared_from_this<Listener> {
  public:
    Listener(ServerState& state, boost::asio::ip::tcp::acceptor&& acceptor);

    void accept();
    void close();

  private:
    void onSocket(boost::asio::ip::tcp::socket socket);

    ServerState& state_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_;
};
