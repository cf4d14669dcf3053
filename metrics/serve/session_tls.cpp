/*
 * Puts TLS under a session. The first read goes to the TCP stream below the TLS layer, and its
 * first byte decides between a handshake, a plain-text 400 and no answer at all. Only the
 * handshake path calls done, with whether it succeeded.
 */
#include "session_impl.h"
#include "tls_openssl.h"

#include <boost/asio/write.hpp>
#include <boost/beast/ssl.hpp>

namespace session_detail {

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// What Go's servers answer to plain HTTP on a TLS port.
constexpr std::string_view kPlainOnTls =
    "HTTP/1.0 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\nContent-Length: 48\r\n\r\n"
    "Client sent an HTTP request to an HTTPS server.\n";

// The client's first bytes read before the handshake: a TLS record starts
// with 22 (handshake); an ASCII letter is a plain HTTP request, answered
// 400 in plain text. close_notify at the end (for at most a second).
template <> struct StreamEnds<TlsStream> {
    template <class Done>
    static void start(TlsStream& stream, beast::flat_buffer& buffer, Done done) {
        beast::tcp_stream& tcp = beast::get_lowest_layer(stream);
        // The handlers refer to stream and buffer without owning them, so what done carries must
        // keep both alive until the last handler has run.
        tcp.async_read_some(buffer.prepare(1024), [&stream, &buffer, &tcp, done](
                                                      const error_code& ec, std::size_t n) mutable {
            if (ec || n == 0) {
                return;
            }
            buffer.commit(n);
            const unsigned char first = *static_cast<const unsigned char*>(buffer.data().data());
            if (first != 22) {
                // The G of GET is in this range; any other byte gets no reply.
                if (first >= 'A' && first <= 'Z') {
                    asio::async_write(tcp, asio::buffer(kPlainOnTls.data(), kPlainOnTls.size()),
                                      [&tcp, done](const error_code&, std::size_t) {
                                          error_code ignored;
                                          tcp.socket().shutdown(
                                              asio::ip::tcp::socket::shutdown_send, ignored);
                                      });
                }
                return;
            }
            // The bytes already read are passed in, as the client won't send them again. Consuming
            // only what the handshake used leaves anything after it in buffer.
            stream.async_handshake(asio::ssl::stream_base::server, buffer.data(),
                                   [&buffer, done](const error_code& e, std::size_t used) mutable {
                                       buffer.consume(used);
                                       done(!e);
                                   });
        });
    }
    template <class Keep> static void end(TlsStream& stream, Keep keep) {
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(1));
        // keep is captured only so that what it holds lives until the shutdown completes or times
        // out.
        stream.async_shutdown([keep](const error_code&) {});
    }
};

} // namespace session_detail

void startOpensslSession(ServerState& state, boost::asio::ip::tcp::socket socket,
                         const std::shared_ptr<TlsContext>& tls) {
    using namespace session_detail;
    std::make_shared<Session<TlsStream>>(
        state, TlsStream(beast::tcp_stream(std::move(socket)), tls->ssl), tls)
        ->start();
}
