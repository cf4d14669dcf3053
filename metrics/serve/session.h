// One connection's requests and answers, plain or over TLS. The two kinds
// are compiled apart (session_plain.cpp, session_tls.cpp), so they build in
// parallel.
#pragma once

#include "server_state.h"

#include <boost/asio/ip/tcp.hpp>

#include <memory>

class TlsContext;

void startPlainSession(ServerState& state, boost::asio::ip::tcp::socket socket);

// The handshake first, with the context as it is now.
void startTlsSession(ServerState& state, boost::asio::ip::tcp::socket socket,
                     const std::shared_ptr<TlsContext>& tls);
