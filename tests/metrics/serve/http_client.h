// A small HTTP/1.1 client for the listener's tests, on Boost.Asio: every
// operation bounded by a timeout, raw bytes in, the answer parsed only as
// far as the tests look (status, headers, a Content-Length body).
#pragma once

#include <utility> // before Asio: Boost 1.74's awaitable.hpp needs std::exchange

#include <boost/asio.hpp>

#include <cctype>
#include <chrono>
#include <map>
#include <optional>
#include <string>

struct HttpAnswer {
    int status = 0;
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

class HttpClient {
  public:
    using tcp = boost::asio::ip::tcp;
    using Ms = std::chrono::milliseconds;

    // "127.0.0.1:8080" or "[::1]:8080".
    bool connect(const std::string& hostPort, Ms timeout = Ms(5000)) {
        auto colon = hostPort.rfind(':');
        std::string host = hostPort.substr(0, colon);
        if (!host.empty() && host.front() == '[') {
            host = host.substr(1, host.size() - 2);
        }
        boost::system::error_code ec;
        tcp::endpoint endpoint(boost::asio::ip::make_address(host, ec),
                               static_cast<unsigned short>(std::stoi(hostPort.substr(colon + 1))));
        if (ec) {
            return false;
        }
        bool ok = false;
        return run(
                   [&](bool& done) {
                       socket_.async_connect(endpoint, [&](const boost::system::error_code& e) {
                           ok = !e;
                           done = true;
                       });
                   },
                   timeout) &&
               ok;
    }

    bool send(const std::string& bytes, Ms timeout = Ms(5000)) {
        bool ok = false;
        return run(
                   [&](bool& done) {
                       boost::asio::async_write(
                           socket_, boost::asio::buffer(bytes),
                           [&](const boost::system::error_code& e, std::size_t) {
                               ok = !e;
                               done = true;
                           });
                   },
                   timeout) &&
               ok;
    }

    // One answer; bodyExpected false for HEAD.
    std::optional<HttpAnswer> receive(bool bodyExpected = true, Ms timeout = Ms(5000)) {
        bool ok = false;
        std::size_t headerEnd = 0;
        run(
            [&](bool& done) {
                boost::asio::async_read_until(
                    socket_, boost::asio::dynamic_buffer(pending_), "\r\n\r\n",
                    [&](const boost::system::error_code& e, std::size_t n) {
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
        std::string head = pending_.substr(0, headerEnd);
        pending_.erase(0, headerEnd);
        if (head.rfind("HTTP/1.", 0) != 0 || head.size() < 12) {
            return std::nullopt;
        }
        answer.status = std::stoi(head.substr(9, 3));
        std::size_t pos = head.find("\r\n") + 2;
        while (pos < head.size()) {
            std::size_t end = head.find("\r\n", pos);
            std::string line = head.substr(pos, end - pos);
            pos = end + 2;
            auto colon = line.find(':');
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
        std::size_t length =
            bodyExpected && !answer.header("content-length").empty()
                ? static_cast<std::size_t>(std::stoull(answer.header("content-length")))
                : 0;
        if (pending_.size() < length) {
            ok = false;
            run(
                [&](bool& done) {
                    boost::asio::async_read(socket_, boost::asio::dynamic_buffer(pending_),
                                            boost::asio::transfer_exactly(length - pending_.size()),
                                            [&](const boost::system::error_code& e, std::size_t) {
                                                ok = !e;
                                                done = true;
                                            });
                },
                timeout);
            if (!ok) {
                return std::nullopt;
            }
        }
        answer.body = pending_.substr(0, length);
        pending_.erase(0, length);
        return answer;
    }

    std::optional<HttpAnswer> get(const std::string& request, bool bodyExpected = true) {
        if (!send(request)) {
            return std::nullopt;
        }
        return receive(bodyExpected);
    }

    // Whether the server closed the connection within the timeout; what it
    // sent before closing is in received().
    bool closedWithin(Ms timeout) {
        bool closed = false;
        bool finished = run([&](bool& done) { readToEnd(closed, done); }, timeout);
        return finished && closed;
    }
    const std::string& received() const { return pending_; }

    void close() {
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

  private:
    void readToEnd(bool& closed, bool& done) {
        auto at = pending_.size();
        pending_.resize(at + 4096);
        socket_.async_read_some(
            boost::asio::buffer(&pending_[at], 4096),
            [this, at, &closed, &done](const boost::system::error_code& e, std::size_t n) {
                pending_.resize(at + n);
                if (e) {
                    closed = true;
                    done = true;
                    return;
                }
                readToEnd(closed, done);
            });
    }

    template <class Start> bool run(Start start, Ms timeout) {
        bool done = false;
        io_.restart();
        start(done);
        auto until = std::chrono::steady_clock::now() + timeout;
        while (!done && std::chrono::steady_clock::now() < until) {
            io_.run_one_until(until);
        }
        bool finished = done;
        if (!finished) {
            // Ends the operation; its handler runs here and sees it cancelled.
            boost::system::error_code ignored;
            socket_.cancel(ignored);
            io_.restart();
            io_.run_for(Ms(1000));
        }
        return finished;
    }

    boost::asio::io_context io_;
    tcp::socket socket_{io_};
    std::string pending_;
};

inline std::string request(const std::string& method, const std::string& target,
                           const std::string& extra = "") {
    return method + " " + target + " HTTP/1.1\r\nHost: test\r\n" + extra + "\r\n";
}
