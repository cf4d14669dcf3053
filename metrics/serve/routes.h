// What the listener answers, without sockets or Beast: a request's fields
// that matter in, a reply out. The session reads the request and writes the
// reply; everything between is here, tested directly.
#pragma once

#include "serving.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

enum class Method { Get, Head, Other };

struct Request {
    Method method = Method::Get;
    std::string_view target;
    int version = 11; // 10 for HTTP/1.0, else 11
    bool keepAlive = true;
    int hostCount = 1;          // Host headers
    std::string accept;         // every Accept header, joined by ", "
    std::string acceptEncoding; // every Accept-Encoding header, joined by ", "
    // False where users are configured and the request's credentials did
    // not pass.
    bool authorized = true;
};

// A reply's body: its parts sent one after another, each shared with every
// other answer that sends it, never copied.
struct Body {
    std::vector<std::shared_ptr<const std::string>> parts; // none null

    Body() = default;
    Body(std::shared_ptr<const std::string> part) { parts.push_back(std::move(part)); } // NOLINT
    std::size_t size() const;
    // The parts joined, for a test or a log.
    std::string text() const;
};

struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers; // in order, the listener's own last
    Body body;
    bool keepAlive = true;
    bool head = false; // HEAD: the body's length announced, its bytes not sent
    int version = 11;

    // The value of a header, "" when absent; names compared without case.
    std::string header(std::string_view name) const;
};

// A plain text reply that closes the connection: the session's own refusals
// (a malformed request, a header too large, a body).
Reply refusal(int status, std::string body);

class Routes {
  public:
    // Fills the reply of a GET or HEAD of its path (status 200, keepAlive
    // and version already set, the configured headers in).
    using Handler = std::function<void(const Request&, Reply&)>;

    // headers: added to every reply (the web configuration's).
    Routes(std::string telemetryPath, ExpositionSource source,
           std::vector<std::pair<std::string, std::string>> headers);

    // Serves path with handler too (or in place of the one it had).
    void add(std::string path, Handler handler);

    // Pages answered before any authentication (the health endpoints).
    void setPages(PageSource pages) { pages_ = std::move(pages); }
    // Whether target is one of those pages: answered outside the rate limit
    // and the cap of requests in flight too.
    bool isPage(std::string_view target) const;

    // The headers added to every reply, from a new web configuration.
    void setHeaders(std::vector<std::pair<std::string, std::string>> headers) {
        headers_ = std::move(headers);
    }

    Reply answer(const Request& request);

  private:
    void landing(Reply& reply) const;
    void telemetry(const Request& request, Reply& reply);

    std::string telemetryPath_;
    ExpositionSource source_;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::map<std::string, Handler, std::less<>> handlers_;
    PageSource pages_;
    std::shared_ptr<const std::string> landing_;
};
