// The accept loop of one bound socket: each connection handed to a plain or
// a TLS session; past the connection cap, accepted and closed at once.
#pragma once

#include "server_state.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>

class TlsContext;

class Listener : public std::enable_shared_from_this<Listener> {
  public:
    // tls: null for plain HTTP.
    Listener(ServerState& state, boost::asio::ip::tcp::acceptor&& acceptor,
             std::shared_ptr<TlsContext> tls);

    void accept();
    void close();

  private:
    void onSocket(boost::asio::ip::tcp::socket socket);

    ServerState& state_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_;
    std::shared_ptr<TlsContext> tls_;
};
