// The TLS module's own parts (korvane-metrics-tls.so): the context on
// OpenSSL and the TLS session, handed to the program through tls_module.h.
#pragma once

#include "server_state.h"
#include "web_config.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

class TlsContext {
  public:
    boost::asio::ssl::context ssl{boost::asio::ssl::context::tls_server};
};

// The context for config; null with the reason in error.
std::shared_ptr<TlsContext> makeOpensslContext(const TlsConfig& config, std::string& error);

// The handshake first, with the context as it is now.
void startOpensslSession(ServerState& state, boost::asio::ip::tcp::socket socket,
                         const std::shared_ptr<TlsContext>& tls);
