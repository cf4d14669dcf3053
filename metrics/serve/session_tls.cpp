#include "session.h"
#include "session_impl.h"
#include "tls_openssl.h"

#include <boost/beast/ssl.hpp>

namespace session_detail {

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// The handshake, and close_notify at the end (for at most a second).
template <> struct StreamEnds<TlsStream> {
    template <class Done> static void start(TlsStream& stream, Done done) {
        stream.async_handshake(asio::ssl::stream_base::server,
                               [done](const error_code& ec) mutable { done(!ec); });
    }
    template <class Keep> static void end(TlsStream& stream, Keep keep) {
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(1));
        stream.async_shutdown([keep](const error_code&) {});
    }
};

} // namespace session_detail

void startTlsSession(ServerState& state, boost::asio::ip::tcp::socket socket,
                     const std::shared_ptr<TlsContext>& tls) {
    using namespace session_detail;
    std::make_shared<Session<TlsStream>>(
        state, TlsStream(beast::tcp_stream(std::move(socket)), tls->ssl), tls)
        ->start();
}
