// A small HTTP/1.1 client for the listener's tests: every operation bounded
// by a timeout, raw bytes in, the answer parsed only as far as the tests look
// (status, headers, a Content-Length body). Asio stays in http_client.cpp.
#pragma once

#include <chrono>
#include <map>
#include <memory>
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
    using Ms = std::chrono::milliseconds;

    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // "127.0.0.1:8080" or "[::1]:8080".
    bool connect(const std::string& hostPort, Ms timeout = Ms(5000));
    bool send(const std::string& bytes, Ms timeout = Ms(5000));
    // One answer; bodyExpected false for HEAD.
    std::optional<HttpAnswer> receive(bool bodyExpected = true, Ms timeout = Ms(5000));
    std::optional<HttpAnswer> get(const std::string& request, bool bodyExpected = true);
    // Whether the server closed the connection within the timeout; what it
    // sent before closing is in received().
    bool closedWithin(Ms timeout);
    const std::string& received() const;
    void close();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

inline std::string request(const std::string& method, const std::string& target,
                           const std::string& extra = "") {
    return method + " " + target + " HTTP/1.1\r\nHost: test\r\n" + extra + "\r\n";
}
