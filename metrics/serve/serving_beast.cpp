// The HTTP listener, on Boost.Beast and one io_context thread. All of the
// Beast code is here (it is slow to compile). KORVANE_SERVING_TLS (set by
// CMake where OpenSSL is linked) adds TLS; basic authentication and the
// web configuration come from their own files.
//
// A connection waits up to the idle timeout for the first byte of a
// request; from then, the request's header, the answer and its writing
// share one deadline. Past the connection cap a new connection is accepted
// and closed at once. Compressed answers are made once per exposition.
#include "serving.h"
#include "serving_auth.h"
#include "serving_parts.h"
#include "web_config.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#if KORVANE_SERVING_TLS
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#endif
#include <zlib.h>

#include <chrono>
#include <optional>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// A longer header is refused with 431. The session's buffer holds twice as much, so a header of
// ordinary length fits along with bytes of the request after it.
constexpr std::size_t kHeaderLimit = std::size_t{8} * 1024;
constexpr std::size_t kBufferLimit = std::size_t{16} * 1024;
constexpr const char* kExpositionType = "text/plain; version=0.0.4; charset=utf-8";
#if defined(BOOST_ASIO_WINDOWS)
// On Windows SO_REUSEADDR would let this socket share a port already bound.
constexpr bool kReuseAddress = false;
#else
// Elsewhere the option lets a restarted server bind its port again while connections of the
// previous run still linger in TIME_WAIT.
constexpr bool kReuseAddress = true;
#endif

// Compresses the whole text in one deflate call. Null when zlib cannot start or does not finish
// the stream; the caller then sends the plain text.
std::shared_ptr<const std::string> gzipped(const std::string& text) {
    z_stream z{};
    auto out = std::make_shared<std::string>();
    // 15 is the largest window (32 KiB), and adding 16 makes zlib write a gzip header and trailer
    // instead of its own, as Content-Encoding: gzip needs.
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        return nullptr;
    }
    // deflateBound is the most a single-pass deflate can produce, so one Z_FINISH call has room to
    // end the stream and no output loop is needed.
    out->resize(deflateBound(&z, static_cast<uLong>(text.size())) + 64);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out->data());
    z.avail_out = static_cast<uInt>(out->size());
    int result = deflate(&z, Z_FINISH);
    // Cuts the buffer from its upper bound to the bytes really written.
    out->resize(z.total_out);
    deflateEnd(&z);
    if (result != Z_STREAM_END) {
        return nullptr;
    }
    return out;
}

std::string_view view(beast::string_view s) {
    return {s.data(), s.size()};
}

std::shared_ptr<const std::string> text(std::string s) {
    return std::make_shared<const std::string>(std::move(s));
}

std::string describe(const tcp::endpoint& endpoint) {
    auto address = endpoint.address();
    std::string host = address.to_string();
    if (address.is_v6()) {
        host = "[" + host + "]";
    }
    return host + ":" + std::to_string(endpoint.port());
}

// What every connection shares; used on the io_context thread only.
struct Shared {
    std::string telemetryPath;
    ExpositionSource source;
    PageSource pages;
    WebLimits limits;
    std::vector<std::pair<std::string, std::string>> headers;
    // Null without users, and answer then asks for no credentials.
    std::unique_ptr<BasicAuthChecker> auth;
    // Borrowed from BeastServer::checks_, and null exactly when that is.
    asio::thread_pool* checks = nullptr; // where bcrypt runs, off the listener's thread
    std::shared_ptr<const std::string> landing;
    // Raised and lowered by Session's constructor and destructor, and compared with maxConnections
    // before a new session is made.
    std::size_t connections = 0;
    // The exposition lastGzip was made from. Holding it keeps its address from being reused by a
    // later exposition, so comparing pointers is enough to notice a new one.
    std::shared_ptr<const std::string> lastPlain;
    std::shared_ptr<const std::string> lastGzip;

    // Compresses on the first request for an exposition and hands later requests the same buffer:
    // ten gzip scrapes between two polls cost one deflate. A failure is remembered too, as null,
    // until the next exposition.
    std::shared_ptr<const std::string> gzipOf(const std::shared_ptr<const std::string>& plain) {
        if (plain != lastPlain) {
            lastGzip = gzipped(*plain);
            lastPlain = plain;
        }
        return lastGzip;
    }
};

// The message only points at its bytes, so the Reply owns a share of them and must live until the
// write has finished; Session keeps it in reply_ for that.
struct Reply {
    http::response<http::span_body<const char>> message;
    std::shared_ptr<const std::string> body; // the bytes the message's span shows

    // A HEAD answer announces the length a GET would have but carries no bytes: for an exposition
    // of 5000 bytes, Content-Length is 5000 and the span stays empty.
    void setBody(std::shared_ptr<const std::string> bytes, bool head) {
        body = std::move(bytes);
        message.content_length(body->size());
        if (!head) {
            message.body() = {body->data(), body->size()};
        }
    }
};

void plainAnswer(Reply& reply, http::status status, std::string body, bool head) {
    reply.message.result(status);
    reply.message.set(http::field::content_type, "text/plain; charset=utf-8");
    reply.setBody(text(std::move(body)), head);
}

// authorized: whether the request's credentials passed, where users are
// configured.
void answer(Shared& shared, const http::request<http::empty_body>& request, Reply& reply,
            bool authorized) {
    // The version is set before keep_alive, which depends on it: a kept connection is the default
    // in HTTP/1.1 but must be stated in HTTP/1.0.
    reply.message.version(request.version() == 10 ? 10 : 11);
    reply.message.keep_alive(request.keep_alive());
    // Set before the answer's own fields, so that a later set, such as Content-Type, replaces a
    // configured header of the same name.
    for (const auto& [name, value] : shared.headers) {
        reply.message.set(name, value);
    }
    bool head = request.method() == http::verb::head;
    std::string_view target = view(request.target());
    // Without a '?', find gives npos and substr keeps the whole target; "/metrics?x=1" becomes
    // "/metrics".
    std::string_view path = target.substr(0, target.find('?'));
    // Looked up before the credentials, the path and the method, so a page found here is answered
    // whatever those are.
    if (auto page = shared.pages ? shared.pages(path) : std::nullopt) {
        plainAnswer(reply, static_cast<http::status>(page->status), std::move(page->body), head);
        return;
    }
    // Comes before the path check, so a client without credentials gets 401 for an unknown path as
    // well, not 404.
    if (shared.auth && !authorized) {
        // Closed after it: one guess a connection.
        reply.message.keep_alive(false);
        reply.message.set(http::field::www_authenticate, "Basic realm=\"korvane-metrics\"");
        plainAnswer(reply, http::status::unauthorized, "Unauthorized\n", head);
        return;
    }
    // Tested before "/" is: with a telemetry path of "/", the exposition is served there and the
    // landing page is not.
    bool telemetry = path == shared.telemetryPath;
    if (!telemetry && path != "/") {
        plainAnswer(reply, http::status::not_found, "Not Found\n", head);
        return;
    }
    if (!head && request.method() != http::verb::get) {
        reply.message.set(http::field::allow, "GET, HEAD");
        plainAnswer(reply, http::status::method_not_allowed, "Method Not Allowed\n", head);
        return;
    }
    reply.message.result(http::status::ok);
    if (!telemetry) {
        reply.message.set(http::field::content_type, "text/html; charset=utf-8");
        reply.setBody(shared.landing, head);
        return;
    }
    // Null both without a source and before there is an exposition. Otherwise this share keeps the
    // bytes alive while they are written, even if a newer exposition is published meanwhile.
    std::shared_ptr<const std::string> body = shared.source ? shared.source() : nullptr;
    if (!body) {
        plainAnswer(reply, http::status::service_unavailable, "No exposition yet\n", head);
        return;
    }
    reply.message.set(http::field::content_type, kExpositionType);
    // Set on the uncompressed answer too, so that a cache keeps the two forms apart and does not
    // hand gzip to a client that did not ask for it.
    reply.message.set(http::field::vary, "Accept-Encoding");
    if (acceptsGzip(view(request[http::field::accept_encoding]))) {
        // When compression failed, the plain body goes out without Content-Encoding.
        if (auto compressed = shared.gzipOf(body)) {
            reply.message.set(http::field::content_encoding, "gzip");
            body = std::move(compressed);
        }
    }
    reply.setBody(std::move(body), head);
}

// True for a malformed request, which deserves an answer. A peer that closed between requests
// (end_of_stream) or in the middle of one (partial_message) is left out, since nobody is waiting
// for a reply. Error categories are single objects, so their addresses can be compared.
bool isHttpError(const error_code& ec) {
    return &ec.category() == &http::make_error_code(http::error::bad_method).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// The stream's own start and end: nothing for plain TCP, the handshake and
// close_notify for TLS.
template <class Done> void startStream(beast::tcp_stream& /*stream*/, Done done) {
    // Runs before startStream returns: plain TCP has nothing to wait for.
    done(true);
}
// Shutting down only the sending side lets the client read the answer to its end. Nothing is
// pending afterwards, so the session goes when its caller's handler is released, and the socket
// closes with it.
template <class Keep> void endStream(beast::tcp_stream& stream, Keep /*keep*/) {
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}
#if KORVANE_SERVING_TLS
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
// The handshake runs under the deadline Session::start has set; done holds the session alive until
// it ends.
template <class Done> void startStream(TlsStream& stream, Done done) {
    stream.async_handshake(asio::ssl::stream_base::server,
                           [done](const error_code& ec) mutable { done(!ec); });
}
// Waits at most a second for the peer's close_notify. The handler does nothing but hold keep,
// without which the session would be destroyed during the shutdown.
template <class Keep> void endStream(TlsStream& stream, Keep keep) {
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(1));
    stream.async_shutdown([keep](const error_code&) {});
}
#endif

// One connection, kept alive only by the shared pointer in its pending handler. Each step starts
// the next: waitRequest, readRequest, onHeader, answerWith, write, onWritten, then waitRequest
// again. A handler that returns without starting anything drops the last reference, which closes
// the socket.
template <class Stream> class Session : public std::enable_shared_from_this<Session<Stream>> {
  public:
    Session(Shared& shared, Stream&& stream)
        : shared_(shared), stream_(std::move(stream)), buffer_(kBufferLimit) {
        ++shared_.connections;
    }
    ~Session() { --shared_.connections; }

    // Separate from the constructor because shared_from_this works only once a shared_ptr owns the
    // session.
    void start() {
        lowest().expires_after(std::chrono::milliseconds(shared_.limits.requestTimeoutMs));
        startStream(stream_, [self = this->shared_from_this()](bool ok) {
            if (ok) {
                self->waitRequest();
            }
        });
    }

  private:
    beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

    void waitRequest() {
        // The previous read may have taken in the start of a pipelined request. Waiting for more
        // bytes then could last until the idle timeout, as the client may have sent everything
        // already.
        if (buffer_.size() > 0) {
            return readRequest();
        }
        lowest().expires_after(std::chrono::milliseconds(shared_.limits.idleTimeoutMs));
        stream_.async_read_some(buffer_.prepare(2048), [self = this->shared_from_this()](
                                                           const error_code& ec, std::size_t n) {
            if (ec) {
                return;
            }
            // Makes the bytes part of the buffer's readable data, where the header parser finds
            // them before it reads more from the stream.
            self->buffer_.commit(n);
            self->readRequest();
        });
    }

    void readRequest() {
        // No later step renews this before the answer is written: of 10 000 ms, a header that took
        // 7 s leaves 3 s for the rest.
        lowest().expires_after(std::chrono::milliseconds(shared_.limits.requestTimeoutMs));
        // A parser serves one message only, so each request gets a new one, and its limit must be
        // set before the read begins.
        parser_.emplace();
        parser_->header_limit(kHeaderLimit);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = this->shared_from_this()](
                                    const error_code& ec, std::size_t) { self->onHeader(ec); });
    }

    void onHeader(const error_code& ec) {
        // Tested before isHttpError, which matches these two codes as well and would turn the 431
        // into a 400.
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
            return refuse(http::status::request_header_fields_too_large,
                          "Request Header Fields Too Large\n");
        }
        if (isHttpError(ec)) {
            return refuse(http::status::bad_request, "Bad Request\n");
        }
        // What remains is a timeout, a closed peer or a broken connection: no answer is possible,
        // and returning ends the session.
        if (ec) {
            return;
        }
        // With the header read, the parser is done only if no body follows. "Content-Length: 5"
        // ends here with 413, and refuse closes the connection so that those five bytes are not
        // parsed as the next request.
        if (!parser_->is_done()) {
            return refuse(http::status::payload_too_large, "A request has no body here\n");
        }
        reply_.emplace();
        if (!shared_.auth) {
            return answerWith(true);
        }
        auto credentials =
            parseBasicAuthorization(view(parser_->get()[http::field::authorization]));
        // Missing or malformed credentials still go through answer, because the health pages are
        // served without any.
        if (!credentials) {
            return answerWith(false);
        }
        // A remembered password costs one digest and a set lookup, cheap enough for this thread,
        // and saves a regular scraper the trip through the checks' queue.
        if (shared_.auth->remembered(credentials->user, credentials->password)) {
            return answerWith(true);
        }
        // bcrypt costs tens of milliseconds: on the checks' thread, so that
        // wrong passwords never hold up another client's scrape.
        asio::post(*shared_.checks, [self = this->shared_from_this(),
                                     credentials = std::move(*credentials)] {
            const bool ok = self->shared_.auth->check(credentials.user, credentials.password);
            // Back to the stream's own thread before anything else is touched: the stream, the
            // reply and Shared's counters and gzip cache have no lock.
            asio::post(self->stream_.get_executor(), [self, ok] { self->answerWith(ok); });
        });
    }

    void answerWith(bool authorized) {
        answer(shared_, parser_->get(), *reply_, authorized);
        write();
    }

    // For requests that could not be read in full. The version is fixed because none may have been
    // parsed, and the connection closes because it is unknown where the next request would begin.
    void refuse(http::status status, const char* body) {
        reply_.emplace();
        reply_->message.version(11);
        reply_->message.keep_alive(false);
        plainAnswer(*reply_, status, body, false);
        write();
    }

    // async_write returns at once and reads the message later, which is why the reply is a member
    // and not a local.
    void write() {
        http::async_write(stream_, reply_->message,
                          [self = this->shared_from_this()](const error_code& ec, std::size_t) {
                              self->onWritten(ec);
                          });
    }

    void onWritten(const error_code& ec) {
        if (ec) {
            return;
        }
        // Read before the reset destroys the message. It is false after a 401, a refusal, or a
        // request that asked to close.
        bool keep = reply_->message.keep_alive();
        reply_.reset();
        parser_.reset();
        if (keep) {
            waitRequest();
        } else {
            endStream(stream_, this->shared_from_this());
        }
    }

    Shared& shared_;
    Stream stream_;
    // Outlives each request, since bytes read past one header belong to the next.
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> parser_;
    std::optional<Reply> reply_;
};

// One bound socket. Exactly one accept or one retry wait is pending at a time, and its handler
// starts the next, until close.
class Listener : public std::enable_shared_from_this<Listener> {
  public:
    Listener(Shared& shared, tcp::acceptor&& acceptor, void* tls)
        : shared_(shared), acceptor_(std::move(acceptor)), retry_(acceptor_.get_executor()),
          tls_(tls) {}

    void accept() {
        acceptor_.async_accept([self = shared_from_this()](const error_code& ec, tcp::socket s) {
            // close makes a pending accept end with operation_aborted; is_open catches an accept
            // that had already completed when the acceptor was closed.
            if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) {
                return;
            }
            if (ec) {
                // Out of descriptors or the like: try again shortly, not in a
                // busy loop.
                self->retry_.expires_after(std::chrono::milliseconds(100));
                self->retry_.async_wait([self](const error_code& e) {
                    // A cancelled wait arrives with an error, so close also ends the retries.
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

    void close() {
        error_code ignored;
        acceptor_.close(ignored);
        retry_.cancel();
    }

  private:
    void onSocket(tcp::socket socket) {
        // With a cap of 512 and 512 sessions alive, the 513th socket is closed without a byte
        // sent, and is never counted.
        if (shared_.connections >= shared_.limits.maxConnections) {
            error_code ignored;
            socket.close(ignored);
            return;
        }
        error_code ignored;
        // Turns off Nagle's algorithm, so a small last piece of an answer is not held back for the
        // client's acknowledgement. A failure costs only speed and is ignored.
        socket.set_option(tcp::no_delay(true), ignored);
#if KORVANE_SERVING_TLS
        if (tls_ != nullptr) {
            std::make_shared<Session<TlsStream>>(shared_,
                                                 TlsStream(beast::tcp_stream(std::move(socket)),
                                                           *static_cast<asio::ssl::context*>(tls_)))
                ->start();
            return;
        }
#endif
        std::make_shared<Session<beast::tcp_stream>>(shared_, beast::tcp_stream(std::move(socket)))
            ->start();
    }

    Shared& shared_;
    tcp::acceptor acceptor_;
    asio::steady_timer retry_;
    // The TLS context owned by BeastServer, null for plain HTTP; untyped so that the class also
    // compiles without OpenSSL.
    void* tls_;
};

#if KORVANE_SERVING_TLS
// Loads and checks everything at start, so a bad file is reported in error, with nothing returned,
// before any client connects.
std::optional<asio::ssl::context> makeTlsContext(const TlsConfig& config, std::string& error) {
    namespace ssl = asio::ssl;
    std::optional<ssl::context> ctx(std::in_place, ssl::context::tls_server);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                     ssl::context::single_dh_use);
    SSL_CTX* native = ctx->native_handle();
    SSL_CTX_set_min_proto_version(native, config.tls13Only ? TLS1_3_VERSION : TLS1_2_VERSION);
    error_code ec;
    ctx->use_certificate_chain_file(config.certFile, ec);
    if (ec) {
        error = "cannot load the certificate " + config.certFile + ": " + ec.message();
        return std::nullopt;
    }
    ctx->use_private_key_file(config.keyFile, ssl::context::pem, ec);
    if (ec) {
        error = "cannot load the private key " + config.keyFile + ": " + ec.message();
        return std::nullopt;
    }
    // Only possible once both files are loaded, as it compares the key with the certificate.
    if (SSL_CTX_check_private_key(native) != 1) {
        error = "the private key " + config.keyFile + " does not match the certificate " +
                config.certFile;
        return std::nullopt;
    }
    if (!config.clientCaFile.empty()) {
        ctx->load_verify_file(config.clientCaFile, ec);
        // The CA file is used twice: load_verify_file sets which issuers are accepted, while these
        // names are sent to clients so they can choose a fitting certificate.
        STACK_OF(X509_NAME)* names =
            ec ? nullptr : SSL_load_client_CA_file(config.clientCaFile.c_str());
        if (ec || names == nullptr) {
            error = "cannot load the client CA file " + config.clientCaFile +
                    (ec ? ": " + ec.message() : std::string());
            return std::nullopt;
        }
        // The context takes ownership of the list, so it is not freed here.
        SSL_CTX_set_client_CA_list(native, names);
    }
    // OpenSSL needs this context to resume sessions when client certificates are requested. The
    // subtraction drops the closing NUL, leaving 15 bytes of the 32 allowed.
    static const unsigned char context[] = "korvane-metrics";
    SSL_CTX_set_session_id_context(native, context, sizeof context - 1);
    // Overrides the result of the chain check, so a certificate from an unknown issuer passes.
    // Only the two modes that do not verify install it.
    auto acceptAny = [](bool, ssl::verify_context&) { return true; };
    switch (config.clientAuth) {
    case ClientAuth::None:
        ctx->set_verify_mode(ssl::verify_none);
        break;
    // A client without a certificate passes, and so does one whose certificate cannot be verified.
    case ClientAuth::Request:
        ctx->set_verify_mode(ssl::verify_peer);
        ctx->set_verify_callback(acceptAny);
        break;
    // A certificate must be sent, but any issuer will do.
    case ClientAuth::RequireAny:
        ctx->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
        ctx->set_verify_callback(acceptAny);
        break;
    // No certificate is fine; one that is sent must verify against the client CAs.
    case ClientAuth::VerifyIfGiven:
        ctx->set_verify_mode(ssl::verify_peer);
        break;
    case ClientAuth::RequireAndVerify:
        ctx->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
        break;
    }
    return ctx;
}
#endif

class BeastServer final : public MetricsServer {
  public:
    ~BeastServer() override {
        // Joining the serving thread can throw; a destructor must not.
        try {
            stop();
        } catch (...) {
        }
    }

    // Fills shared_ before the thread starts, which publishes it to that thread without a lock. On
    // false, error holds the reason, and the destructor releases whatever was already bound.
    bool start(const WebOptions& options, ExpositionSource source, PageSource pages,
               std::string& error) {
        shared_.pages = std::move(pages);
        shared_.telemetryPath = options.telemetryPath.empty() ? "/metrics" : options.telemetryPath;
        shared_.source = std::move(source);
        shared_.limits = options.limits;
        shared_.landing = text(
            "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>korvane-metrics</title>"
            "</head>\n<body><h1>korvane-metrics</h1>\n<p>Per-process NVIDIA GPU metrics: <a "
            "href=\"" +
            shared_.telemetryPath + "\">" + shared_.telemetryPath + "</a></p></body></html>\n");
        WebConfig config;
        if (!options.configFile.empty() && !readWebConfig(options.configFile, config, error)) {
            return false;
        }
        shared_.headers = config.headers;
        if (!config.basicAuthUsers.empty()) {
            shared_.auth = std::make_unique<BasicAuthChecker>(config.basicAuthUsers);
            // One thread exactly: the checker's crypt buffer and time measurement are used by
            // check without a lock.
            checks_ = std::make_unique<asio::thread_pool>(1);
            shared_.checks = checks_.get();
        }
        void* tls = nullptr;
        if (config.tls) {
#if KORVANE_SERVING_TLS
            tls_ = makeTlsContext(*config.tls, error);
            if (!tls_) {
                return false;
            }
            tls = &*tls_;
#else
            error = "this build has no TLS";
            return false;
#endif
        }
        if (options.listenAddresses.empty()) {
            error = "no listen address";
            return false;
        }
        // Every address is bound before any accepts, so one bad address fails the start before a
        // client has been served.
        for (const std::string& text : options.listenAddresses) {
            auto address = parseListenAddress(text, error);
            if (!address || !bind(text, *address, tls, error)) {
                return false;
            }
        }
        for (auto& listener : listeners_) {
            listener->accept();
        }
        // run can simply be called again after an exception, without a restart, and goes on with
        // the remaining handlers. It returns normally once stop has been called.
        thread_ = std::thread([this] {
            for (;;) {
                try {
                    ioc_->run();
                    return;
                } catch (const std::exception&) {
                    // A failed allocation in one handler: the others go on.
                }
            }
        });
        return true;
    }

    std::vector<std::string> boundAddresses() const override {
        return bound_;
    }

    void stop() override {
        // The context is gone after the first stop, so a second one, such as the destructor's,
        // does nothing.
        if (!ioc_) {
            return;
        }
        // May be called from another thread; run returns after the handler in progress. With the
        // thread joined, the rest of stop has the connections' state to itself, apart from the
        // checks.
        ioc_->stop();
        if (thread_.joinable()) {
            thread_.join();
        }
        // A check still running posts its answer to the stopped context, and
        // checks not yet begun hold their connections: all of it gone before
        // the context is.
        if (checks_) {
            checks_->stop();
            checks_->join();
            checks_.reset();
            shared_.checks = nullptr;
        }
        for (auto& listener : listeners_) {
            listener->close();
        }
        listeners_.clear();
        // Destroys every pending operation, and with them every connection.
        ioc_.reset();
    }

  private:
    // The first failing step skips the others and leaves its reason in ec. The acceptor then
    // closes on return and nothing is recorded, so bind can try another endpoint.
    bool listenOn(const tcp::endpoint& endpoint, std::optional<bool> v6Only, void* tls,
                  error_code& ec) {
        tcp::acceptor acceptor(*ioc_);
        acceptor.open(endpoint.protocol(), ec);
        if (!ec && v6Only) {
            // Has to precede the bind, after which the system no longer accepts a change.
            acceptor.set_option(asio::ip::v6_only(*v6Only), ec);
        }
        if (!ec && kReuseAddress) {
            acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        }
        if (!ec) {
            acceptor.bind(endpoint, ec);
        }
        if (!ec) {
            acceptor.listen(asio::socket_base::max_listen_connections, ec);
        }
        if (ec) {
            return false;
        }
        // Asks the socket rather than the argument, because port 0 becomes a real one only when
        // bound.
        bound_.push_back(describe(acceptor.local_endpoint(ec)));
        listeners_.push_back(std::make_shared<Listener>(shared_, std::move(acceptor), tls));
        return true;
    }

    bool bind(const std::string& text, const ListenAddress& address, void* tls,
              std::string& error) {
        error_code ec;
        if (address.host.empty()) {
            // Every address: one dual-stack socket where the system allows
            // it, else IPv4 and IPv6 apart (IPv4 alone on a host without IPv6).
            if (listenOn({asio::ip::address_v6::any(), address.port}, false, tls, ec)) {
                return true;
            }
            if (!listenOn({asio::ip::address_v4::any(), address.port}, std::nullopt, tls, ec)) {
                error = "cannot listen on " + text + ": " + ec.message();
                return false;
            }
            unsigned short port = address.port;
            if (port == 0) { // the same port for IPv6 as the OS chose for IPv4
                auto last = bound_.back();
                port = static_cast<unsigned short>(std::stoi(last.substr(last.rfind(':') + 1)));
            }
            // IPv6 only here, or the socket would claim the IPv4 side of the port just taken. A
            // host without IPv6 is no error and keeps its IPv4 listener.
            if (!listenOn({asio::ip::address_v6::any(), port}, true, tls, ec) &&
                ec != asio::error::address_family_not_supported) {
                error = "cannot listen on " + text + " (IPv6): " + ec.message();
                return false;
            }
            return true;
        }
        // Fails for anything but a literal address, which is then resolved as a name. The lookup
        // blocks, which delays only the start.
        asio::ip::address ip = asio::ip::make_address(address.host, ec);
        if (ec) {
            tcp::resolver resolver(*ioc_);
            auto results = resolver.resolve(address.host, "", ec);
            if (ec || results.empty()) {
                error = "cannot resolve the listen address " + text + ": " +
                        (ec ? ec.message() : std::string("no address"));
                return false;
            }
            // The first IPv4 address, else the first: one listener per name.
            ip = results.begin()->endpoint().address();
            for (const auto& entry : results) {
                if (entry.endpoint().address().is_v4()) {
                    ip = entry.endpoint().address();
                    break;
                }
            }
        }
        std::optional<bool> v6Only;
        if (ip.is_v6()) {
            v6Only = true;
        }
        if (!listenOn({ip, address.port}, v6Only, tls, ec)) {
            error = "cannot listen on " + text + ": " + ec.message();
            return false;
        }
        return true;
    }

    // Declared before the io_context: connections, destroyed with it, use them.
    Shared shared_;
#if KORVANE_SERVING_TLS
    std::optional<asio::ssl::context> tls_;
#endif
    // The hint of 1 says that a single thread runs it. Held by pointer so that stop can destroy
    // it, and the connections with it, ahead of the other members.
    std::unique_ptr<asio::io_context> ioc_ = std::make_unique<asio::io_context>(1);
    std::vector<std::shared_ptr<Listener>> listeners_;
    // Complete before the thread starts and not changed after, so boundAddresses reads it without
    // a lock.
    std::vector<std::string> bound_;
    std::thread thread_;
    std::unique_ptr<asio::thread_pool> checks_; // with users only
};

} // namespace

std::unique_ptr<MetricsServer> startMetricsServer(const WebOptions& options,
                                                  ExpositionSource source, std::string& error,
                                                  PageSource pages) {
    auto server = std::make_unique<BeastServer>();
    if (!server->start(options, std::move(source), std::move(pages), error)) {
        return nullptr;
    }
    return server;
}
