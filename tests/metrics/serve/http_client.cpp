/*
 * Runs Asio's asynchronous socket operations one at a time on the caller's thread, so that each
 * looks like a blocking call with a deadline. Connecting, sending and reading go through
 * Impl::run, which starts the operation and turns the io_context until a handler sets a flag or
 * time runs out. Received bytes collect in one buffer, pending, which outlives the calls: receive
 * cuts one answer off its front and leaves the surplus for the next. A connection must be made
 * before anything is sent or read.
 */
#include "http_client.h"

#include <utility> // before Asio: Boost 1.74's awaitable.hpp needs std::exchange

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <cctype>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct HttpClient::Impl {
    asio::io_context io;
    // Built from io, so io has to stay declared before it.
    tcp::socket socket{io};
    std::string pending;

    // Start launches an operation whose handler sets done. The result says that it ended in time,
    // not that it succeeded; callers keep success in a flag of their own.
    template <class Start> bool run(Start start, Ms timeout) {
        bool done = false;
        // A context that has run out of work counts as stopped and would run no handler for the
        // next operation until restarted.
        io.restart();
        start(done);
        auto until = std::chrono::steady_clock::now() + timeout;
        while (!done && std::chrono::steady_clock::now() < until) {
            io.run_one_until(until);
        }
        // Read before the cancel, since the cancelled handler sets done too.
        bool finished = done;
        if (!finished) {
            // Ends the operation; its handler runs here and sees it cancelled.
            error_code ignored;
            socket.cancel(ignored);
            io.restart();
            // Handlers refer to done and to the caller's locals, so the cancelled one must run
            // before this returns. The second is an upper limit; run_for ends once no work is
            // left.
            io.run_for(Ms(1000));
        }
        return finished;
    }

    // Grows the buffer by 4096, then trims it to what came: 10 bytes held and 300 read leave 310.
    // Any error sets closed, a cancel included, so closedWithin also asks whether run finished.
    void readToEnd(bool& closed, bool& done) {
        auto at = pending.size();
        pending.resize(at + 4096);
        socket.async_read_some(asio::buffer(&pending[at], 4096),
                               [this, at, &closed, &done](const error_code& e, std::size_t n) {
                                   pending.resize(at + n);
                                   if (e) {
                                       closed = true;
                                       done = true;
                                       return;
                                   }
                                   readToEnd(closed, done);
                               });
    }
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {}
HttpClient::~HttpClient() = default;

bool HttpClient::connect(const std::string& hostPort, Ms timeout) {
    // The last colon separates the port, since an IPv6 host has colons itself: "[::1]:8080" gives
    // "[::1]", then "::1". Names such as "localhost" fail, as make_address does no lookup.
    auto colon = hostPort.rfind(':');
    std::string host = hostPort.substr(0, colon);
    if (!host.empty() && host.front() == '[') {
        host = host.substr(1, host.size() - 2);
    }
    error_code ec;
    tcp::endpoint endpoint(asio::ip::make_address(host, ec),
                           static_cast<unsigned short>(std::stoi(hostPort.substr(colon + 1))));
    if (ec) {
        return false;
    }
    bool ok = false;
    return impl_->run(
               [&](bool& done) {
                   impl_->socket.async_connect(endpoint, [&](const error_code& e) {
                       ok = !e;
                       done = true;
                   });
               },
               timeout) &&
           ok;
}

bool HttpClient::send(const std::string& bytes, Ms timeout) {
    bool ok = false;
    return impl_->run(
               [&](bool& done) {
                   asio::async_write(impl_->socket, asio::buffer(bytes),
                                     [&](const error_code& e, std::size_t) {
                                         ok = !e;
                                         done = true;
                                     });
               },
               timeout) &&
           ok;
}

// The timeout applies to the header read and to the body read separately.
std::optional<HttpAnswer> HttpClient::receive(bool bodyExpected, Ms timeout) {
    std::string& pending = impl_->pending;
    bool ok = false;
    std::size_t headerEnd = 0;
    impl_->run(
        [&](bool& done) {
            // If pending already holds a whole header, this completes without reading. It may also
            // read past the blank line, so n, not the buffer's size, marks the header's end.
            asio::async_read_until(impl_->socket, asio::dynamic_buffer(pending), "\r\n\r\n",
                                   [&](const error_code& e, std::size_t n) {
                                       ok = !e;
                                       headerEnd = n;
                                       done = true;
                                   });
        },
        timeout);
    if (!ok) {
        return std::nullopt;
    }
    HttpAnswer answer;
    std::string head = pending.substr(0, headerEnd);
    pending.erase(0, headerEnd);
    if (head.rfind("HTTP/1.", 0) != 0 || head.size() < 12) {
        return std::nullopt;
    }
    // In "HTTP/1.1 200 OK" the status is the three characters from index 9, hence the minimum of
    // 12 above.
    answer.status = std::stoi(head.substr(9, 3));
    std::size_t pos = head.find("\r\n") + 2;
    while (pos < head.size()) {
        std::size_t end = head.find("\r\n", pos);
        std::string line = head.substr(pos, end - pos);
        pos = end + 2;
        auto colon = line.find(':');
        // The blank line that ends the header arrives here as an empty line and is skipped.
        if (colon == std::string::npos) {
            continue;
        }
        std::string name = line.substr(0, colon);
        for (char& c : name) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        answer.headers[name] = value;
    }
    // A HEAD answer may state a length for a body that is never sent; waiting for it would run
    // into the timeout.
    std::size_t length =
        bodyExpected && !answer.header("content-length").empty()
            ? static_cast<std::size_t>(std::stoull(answer.header("content-length")))
            : 0;
    // Part of the body may have come with the header: of 4001 bytes with 1000 held, 3001 are still
    // to be read.
    if (pending.size() < length) {
        ok = false;
        impl_->run(
            [&](bool& done) {
                asio::async_read(impl_->socket, asio::dynamic_buffer(pending),
                                 asio::transfer_exactly(length - pending.size()),
                                 [&](const error_code& e, std::size_t) {
                                     ok = !e;
                                     done = true;
                                 });
            },
            timeout);
        if (!ok) {
            return std::nullopt;
        }
    }
    answer.body = pending.substr(0, length);
    pending.erase(0, length);
    return answer;
}

std::optional<HttpAnswer> HttpClient::get(const std::string& request, bool bodyExpected) {
    if (!send(request)) {
        return std::nullopt;
    }
    return receive(bodyExpected);
}

bool HttpClient::closedWithin(Ms timeout) {
    bool closed = false;
    bool finished = impl_->run([&](bool& done) { impl_->readToEnd(closed, done); }, timeout);
    return finished && closed;
}

const std::string& HttpClient::received() const {
    return impl_->pending;
}

void HttpClient::close() {
    error_code ignored;
    impl_->socket.close(ignored);
}
