/*
 * Accepts connections one at a time and starts a session for each that fits under the cap. accept
 * arms itself again from its own completion handler, at once after a socket or through the retry
 * timer after an error, until close ends the loop. Pending handlers share ownership of the
 * Listener, so a shared_ptr must own it before accept is called.
 */
#include "listener.h"

#include "session.h"

#include <chrono>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

Listener::Listener(ServerState& state, tcp::acceptor&& acceptor)
    : state_(state), acceptor_(std::move(acceptor)), retry_(acceptor_.get_executor()) {}

void Listener::accept() {
    acceptor_.async_accept([self = shared_from_this()](const error_code& ec, tcp::socket s) {
        // A completion already queued when close ran may carry no abort error; the open check
        // stops it.
        if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) {
            return;
        }
        if (ec) {
            // Out of descriptors or the like: try again shortly, not in a
            // busy loop.
            self->retry_.expires_after(std::chrono::milliseconds(100));
            self->retry_.async_wait([self](const error_code& e) {
                if (!e) {
                    self->accept();
                }
            });
            return;
        }
        self->onSocket(std::move(s));
        self->accept();
    });
}

void Listener::close() {
    error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
}

void Listener::onSocket(tcp::socket socket) {
    // Runs before the TLS check below, so that a change it makes to state_ applies to this
    // connection.
    if (state_.onNewConnection) {
        state_.onNewConnection();
    }
    if (state_.connections >= state_.limits.maxConnections && !state_.makeRoom()) {
        error_code ignored;
        socket.close(ignored);
        return;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (state_.tls) {
        startTlsSession(state_, std::move(socket), state_.tls);
    } else {
        startPlainSession(state_, std::move(socket));
    }
}
