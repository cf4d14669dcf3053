// The session's state machine, for session_plain.cpp and session_tls.cpp
// alone: each instantiates it for its stream, with StreamEnds<Stream> (the
// stream's own start and end) defined before.
//
// A connection waits up to the request deadline for its first request, up
// to the idle timeout for each next one; from a request's first byte, its
// header and its password check share the request deadline. The answer is
// written for as long as the reader takes bytes: one that takes none for the
// write stall time is cut. Waiting for a request, it is on the idle list,
// from which the longest waiting is closed when a new connection needs
// room.
#pragma once

#include "peer_gone.h"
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
constexpr std::size_t kWritePiece = std::size_t{256} * 1024;

inline std::string_view view(beast::string_view s) {
    return {s.data(), s.size()};
}

inline bool isHttpError(const error_code& ec) {
    return &ec.category() == &http::make_error_code(http::error::bad_method).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// A reply's body of shared parts, written by one scatter write without
// copying them.
struct PartsBody {
    using value_type = Body;

    static std::uint64_t size(const value_type& body) { return body.size(); }

    class writer {
      public:
        using const_buffers_type = std::vector<asio::const_buffer>;

        template <bool isRequest, class Fields>
        writer(const http::header<isRequest, Fields>& /*header*/, const value_type& body)
            : parts_(body.parts) {}

        static void init(error_code& ec) { ec = {}; }

        boost::optional<std::pair<const_buffers_type, bool>> get(error_code& ec) {
            ec = {};
            if (done_) {
                return boost::none;
            }
            done_ = true;
            const_buffers_type buffers;
            buffers.reserve(parts_.size());
            for (const auto& part : parts_) {
                buffers.emplace_back(part->data(), part->size());
            }
            return std::make_pair(std::move(buffers), false);
        }

      private:
        const std::vector<std::shared_ptr<const std::string>>& parts_;
        bool done_ = false;
    };
};

// start(stream, buffer, done): begins the stream (done(true) once it may
// carry requests; bytes it read for the first request left in buffer);
// end(stream, keep): ends it, keep holding the session meanwhile.
template <class Stream> struct StreamEnds;

// The Date header's value, made once a second.
inline const std::string& dateNow() {
    static long long second = -1;
    static std::string text;
    const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    if (now != second) {
        second = now;
        text = httpDate(now);
    }
    return text;
}

template <class Stream>
class Session final : public Connection, public std::enable_shared_from_this<Session<Stream>> {
  public:
    // hold: what the stream needs alive as long as it lives (its TLS context).
    Session(ServerState& state, Stream&& stream, std::shared_ptr<const void> hold = nullptr)
        : state_(state), hold_(std::move(hold)), stream_(std::move(stream)), buffer_(kBufferLimit) {
        state_.connectionOpened();
    }
    ~Session() override {
        leaveIdle();
        leaveFlight();
        state_.connectionClosed();
    }

    // Until the stream has begun (a TLS handshake), the connection counts as
    // waiting for a request: one that sends nothing can make room too.
    void start() {
        lowest().expires_after(std::chrono::milliseconds(state_.limits.requestTimeoutMs));
        enterIdle();
        StreamEnds<Stream>::start(stream_, buffer_, [self = this->shared_from_this()](bool ok) {
            self->leaveIdle();
            if (ok) {
                self->waitRequest();
            }
        });
    }

    void closeForRoom() override {
        leaveIdle();
        lowest().close();
    }

    void onChecked(CheckResult result) override {
        if (result != CheckResult::Gone) {
            answerWith(result == CheckResult::Passed);
        }
    }

  private:
    beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

    void enterIdle() {
        if (!idle_) {
            idleAt_ = state_.idle.insert(state_.idle.end(), this);
            idle_ = true;
        }
    }
    void leaveIdle() {
        if (idle_) {
            state_.idle.erase(idleAt_);
            idle_ = false;
        }
    }
    void leaveFlight() {
        if (inFlight_) {
            --state_.inFlight;
            inFlight_ = false;
        }
    }

    void waitRequest() {
        if (buffer_.size() > 0) {
            return readRequest();
        }
        buffer_.shrink_to_fit();
        // The first request has the request deadline: a connection that
        // never sends one must not hold its place for the keep-alive time.
        lowest().expires_after(std::chrono::milliseconds(served_ ? state_.limits.idleTimeoutMs
                                                                 : state_.limits.requestTimeoutMs));
        enterIdle();
        stream_.async_read_some(buffer_.prepare(2048), [self = this->shared_from_this()](
                                                           const error_code& ec, std::size_t n) {
            self->leaveIdle();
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
        // The health pages: before authentication, the rate limit and the
        // cap, so that no client can make a probe fail.
        if (state_.routes->isPage(view(parser_->get().target()))) {
            return send(state_.routes->answer(request(true)));
        }
        auth_ = state_.auth;
        if (!auth_) {
            return answerWith(true);
        }
        auto credentials =
            parseBasicAuthorization(view(parser_->get()[http::field::authorization]));
        if (!credentials) {
            return answerWith(false);
        }
        if (auth_->remembered(credentials->user, credentials->password)) {
            return answerWith(true);
        }
        check(std::move(*credentials));
    }

    // bcrypt costs tens of milliseconds or more: on the checks' queue, so
    // that wrong passwords never hold up another client's scrape. The job
    // holds no part of the session: it may outlive the listener.
    void check(BasicCredentials credentials) {
        const std::uint64_t id = ++state_.lastCheck;
        auto job = [auth = auth_, outbox = state_.outbox, state = &state_, id,
                    socket = lowest().socket().native_handle(),
                    credentials = std::move(credentials)] {
            CheckResult result = CheckResult::Gone;
            if (!peerGone(socket)) {
                result = auth->check(credentials.user, credentials.password) ? CheckResult::Passed
                                                                             : CheckResult::Failed;
            }
            const std::lock_guard<std::mutex> hold(outbox->lock);
            if (!outbox->to) {
                return;
            }
            asio::post(*outbox->to, [state, id, result] {
                auto found = state->checking.find(id);
                if (found == state->checking.end()) {
                    return;
                }
                std::shared_ptr<Connection> connection = std::move(found->second);
                state->checking.erase(found);
                connection->onChecked(result);
            });
        };
        state_.checking.emplace(id, this->shared_from_this());
        if (!state_.checks || state_.checks->size() >= state_.limits.maxPendingChecks ||
            !state_.checks->submit(std::move(job))) {
            state_.checking.erase(id);
            send(refusal(503, "Too many password checks waiting\n"));
        }
    }

    void answerWith(bool authorized) {
        if (state_.rateLimit && !state_.rateLimit->take(std::chrono::steady_clock::now())) {
            return send(refusal(429, "Too Many Requests\n"));
        }
        if (state_.limits.maxRequests > 0 && state_.inFlight >= state_.limits.maxRequests) {
            return send(refusal(503, "Too many requests in flight\n"));
        }
        ++state_.inFlight;
        inFlight_ = true;
        send(state_.routes->answer(request(authorized)));
    }

    // The request's fields that the routes read.
    Request request(bool authorized) const {
        const auto& message = parser_->get();
        Request request;
        request.method = message.method() == http::verb::get    ? Method::Get
                         : message.method() == http::verb::head ? Method::Head
                                                                : Method::Other;
        request.target = view(message.target());
        request.version = message.version() == 10 ? 10 : 11;
        request.keepAlive = message.keep_alive();
        request.hostCount = static_cast<int>(message.count(http::field::host));
        // Every Accept and every Accept-Encoding header, each as one list.
        for (auto range = message.equal_range(http::field::accept); range.first != range.second;
             ++range.first) {
            if (!request.accept.empty()) {
                request.accept += ", ";
            }
            request.accept += view(range.first->value());
        }
        for (auto range = message.equal_range(http::field::accept_encoding);
             range.first != range.second; ++range.first) {
            if (!request.acceptEncoding.empty()) {
                request.acceptEncoding += ", ";
            }
            request.acceptEncoding += view(range.first->value());
        }
        request.authorized = authorized;
        return request;
    }

    void send(Reply reply) {
        reply_ = std::move(reply);
        response_.emplace();
        response_->version(reply_.version);
        response_->result(static_cast<unsigned>(reply_.status));
        response_->keep_alive(reply_.keepAlive);
        response_->set(http::field::date, dateNow());
        for (const auto& [name, value] : reply_.headers) {
            response_->set(name, value);
        }
        response_->content_length(reply_.body.size());
        if (!reply_.head) {
            response_->body() = reply_.body;
        }
        serializer_.emplace(*response_);
        // Pieces of at most this much: where a write completes only once all
        // of it is taken (Windows' overlapped sends), a slow reader still
        // shows its progress within the stall time.
        serializer_->limit(kWritePiece);
        writeSome();
    }

    // A piece of the answer, as much as the stream takes; each piece has the
    // write stall time.
    void writeSome() {
        lowest().expires_after(std::chrono::milliseconds(state_.limits.writeStallMs));
        http::async_write_some(
            stream_, *serializer_,
            [self = this->shared_from_this()](const error_code& ec, std::size_t) {
                if (ec) {
                    self->leaveFlight();
                } else if (self->serializer_->is_done()) {
                    self->onWritten();
                } else {
                    self->writeSome();
                }
            });
    }

    void onWritten() {
        leaveFlight();
        served_ = true;
        bool keep = response_->keep_alive();
        serializer_.reset();
        response_.reset();
        reply_ = Reply();
        parser_.reset();
        auth_.reset();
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
    Reply reply_;
    std::optional<http::response<PartsBody>> response_;
    std::optional<http::response_serializer<PartsBody>> serializer_;
    std::shared_ptr<BasicAuthChecker> auth_; // the users as this request found them
    std::list<Connection*>::iterator idleAt_;
    bool idle_ = false;
    bool inFlight_ = false;
    bool served_ = false; // a request answered: the next waits the keep-alive time
};

} // namespace session_detail
