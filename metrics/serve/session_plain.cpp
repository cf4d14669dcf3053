/*
 * Runs a session over bare TCP. There is no handshake to wait for, so the session is told at once
 * that it may go on, and ending it closes the sending side only.
 */
#include "session.h"
#include "session_impl.h"

namespace session_detail {

template <> struct StreamEnds<beast::tcp_stream> {
    template <class Done>
    static void start(beast::tcp_stream& /*stream*/, beast::flat_buffer& /*buffer*/, Done done) {
        done(true);
    }
    template <class Keep> static void end(beast::tcp_stream& stream, Keep /*keep*/) {
        // A peer already gone makes shutdown fail; taking the error here keeps that from throwing.
        error_code ignored;
        stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    }
};

} // namespace session_detail

void startPlainSession(ServerState& state, boost::asio::ip::tcp::socket socket) {
    using namespace session_detail;
    std::make_shared<Session<beast::tcp_stream>>(state, beast::tcp_stream(std::move(socket)))
        ->start();
}
