// The session's state machine, for session_plain.cpp and session_tls.cpp
// alone: each instantiates it for its stream, with StreamEnds<Stream> (the
// stream's own start and end) defined before.
//
// A connection waits up to the idle timeout for the first byte of a
// request; from then, the request's header, the answer and its writing
// share one deadline.
#pragma once

#include "routes.h"
#include "server_state.h"
#include "serving_parts.h"

#include <utility> // before Asio: Boost 1.74's awaitable.hpp needs std::exchange

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <optional>

namespace session_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

constexpr std::size_t kHeaderLimit = std::size_t{8} * 1024;
constexpr std::size_t kBufferLimit = std::size_t{16} * 1024;

inline std::string_view view(beast::string_view s) {
    return {s.data(), s.size()};
}

inline bool isHttpError(const error_code& ec) {
    return &ec.category() == &http::make_error_code(http::error::bad_method).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// start(stream, done): begins the stream (done(true) once it may carry
// requests); end(stream, keep): ends it, keep holding the session meanwhile.
template <class Stream> struct StreamEnds;

template <class Stream> class Session : public std::enable_shared_from_this<Session<Stream>> {
  public:
    // hold: what the stream needs alive as long as it lives (its TLS context).
    Session(ServerState& state, Stream&& stream, std::shared_ptr<const void> hold = nullptr)
        : state_(state), hold_(std::move(hold)), stream_(std::move(stream)), buffer_(kBufferLimit) {
        ++state_.connections;
    }
    ~Session() { --state_.connections; }

    void start() {
        lowest().expires_after(std::chrono::milliseconds(state_.limits.requestTimeoutMs));
        StreamEnds<Stream>::start(stream_, [self = this->shared_from_this()](bool ok) {
            if (ok) {
                self->waitRequest();
            }
        });
    }

  private:
    beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

    void waitRequest() {
        if (buffer_.size() > 0) {
            return readRequest();
        }
        lowest().expires_after(std::chrono::milliseconds(state_.limits.idleTimeoutMs));
        stream_.async_read_some(buffer_.prepare(2048), [self = this->shared_from_this()](
                                                           const error_code& ec, std::size_t n) {
            if (ec) {
                return;
            }
            self->buffer_.commit(n);
            self->readRequest();
        });
    }

    void readRequest() {
        lowest().expires_after(std::chrono::milliseconds(state_.limits.requestTimeoutMs));
        parser_.emplace();
        parser_->header_limit(kHeaderLimit);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = this->shared_from_this()](
                                    const error_code& ec, std::size_t) { self->onHeader(ec); });
    }

    void onHeader(const error_code& ec) {
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
            return send(refusal(431, "Request Header Fields Too Large\n"));
        }
        if (isHttpError(ec)) {
            return send(refusal(400, "Bad Request\n"));
        }
        if (ec) {
            return;
        }
        if (!parser_->is_done()) {
            return send(refusal(413, "A request has no body here\n"));
        }
        if (!state_.auth) {
            return answerWith(true);
        }
        auto credentials =
            parseBasicAuthorization(view(parser_->get()[http::field::authorization]));
        if (!credentials) {
            return answerWith(false);
        }
        if (state_.auth->remembered(credentials->user, credentials->password)) {
            return answerWith(true);
        }
        // bcrypt costs tens of milliseconds: on the checks' thread, so that
        // wrong passwords never hold up another client's scrape.
        asio::post(*state_.checks, [self = this->shared_from_this(),
                                    credentials = std::move(*credentials)] {
            const bool ok = self->state_.auth->check(credentials.user, credentials.password);
            asio::post(self->stream_.get_executor(), [self, ok] { self->answerWith(ok); });
        });
    }

    void answerWith(bool authorized) {
        const auto& message = parser_->get();
        Request request;
        request.method = message.method() == http::verb::get    ? Method::Get
                         : message.method() == http::verb::head ? Method::Head
                                                                : Method::Other;
        request.target = view(message.target());
        request.version = message.version() == 10 ? 10 : 11;
        request.keepAlive = message.keep_alive();
        request.acceptEncoding = view(message[http::field::accept_encoding]);
        request.authorized = authorized;
        send(state_.routes->answer(request));
    }

    void send(Reply reply) {
        reply_ = std::move(reply);
        response_.emplace();
        response_->version(reply_.version);
        response_->result(static_cast<unsigned>(reply_.status));
        response_->keep_alive(reply_.keepAlive);
        for (const auto& [name, value] : reply_.headers) {
            response_->set(name, value);
        }
        response_->content_length(reply_.body->size());
        if (!reply_.head) {
            response_->body() = {reply_.body->data(), reply_.body->size()};
        }
        http::async_write(stream_, *response_,
                          [self = this->shared_from_this()](const error_code& ec, std::size_t) {
                              self->onWritten(ec);
                          });
    }

    void onWritten(const error_code& ec) {
        if (ec) {
            return;
        }
        bool keep = response_->keep_alive();
        response_.reset();
        reply_ = Reply();
        parser_.reset();
        if (keep) {
            waitRequest();
        } else {
            StreamEnds<Stream>::end(stream_, this->shared_from_this());
        }
    }

    ServerState& state_;
    std::shared_ptr<const void> hold_; // declared before the stream: outlives it
    Stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> parser_;
    Reply reply_; // the bytes the response's span shows
    std::optional<http::response<http::span_body<const char>>> response_;
};

} // namespace session_detail
