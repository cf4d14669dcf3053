/*
 * Turns a request's fields into a reply without any I/O of its own. answer checks in a fixed
 * order: Host headers, open pages, credentials, path, method, and then calls the path's handler.
 * The constructor registers the landing page and the telemetry path as such handlers; telemetry
 * asks the source for an exposition in a format and encoding the client accepts. Bodies hold
 * shared strings, so filling a reply passes pointers and copies no exposition.
 */
#include "routes.h"

#include "gzip.h"
#include "serving_parts.h"

namespace {

constexpr const char* kTextType = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* kOpenMetricsType =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";

std::shared_ptr<const std::string> text(std::string s) {
    return std::make_shared<const std::string>(std::move(s));
}

void setPlain(Reply& reply, int status, std::string body) {
    reply.status = status;
    reply.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    reply.body = text(std::move(body));
}

} // namespace

std::size_t Body::size() const {
    std::size_t n = 0;
    for (const auto& part : parts) {
        n += part->size();
    }
    return n;
}

std::string Body::text() const {
    std::string out;
    out.reserve(size());
    for (const auto& part : parts) {
        out += *part;
    }
    return out;
}

std::string Reply::header(std::string_view name) const {
    for (const auto& [n, value] : headers) {
        // The first match wins where a name occurs twice, so a configured header hides the
        // listener's own here.
        if (equalNoCase(n, name)) {
            return value;
        }
    }
    return {};
}

Reply refusal(int status, std::string body) {
    Reply reply;
    reply.keepAlive = false;
    setPlain(reply, status, std::move(body));
    return reply;
}

Routes::Routes(std::string telemetryPath, ExpositionSource source,
               std::vector<std::pair<std::string, std::string>> headers)
    : telemetryPath_(telemetryPath.empty() ? "/metrics" : std::move(telemetryPath)),
      source_(std::move(source)), headers_(std::move(headers)) {
    landing_ =
        text("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>korvane-metrics</title>"
             "</head>\n<body><h1>korvane-metrics</h1>\n<p>Per-process NVIDIA GPU metrics: <a "
             "href=\"" +
             htmlEscape(telemetryPath_) + "\">" + htmlEscape(telemetryPath_) +
             "</a></p></body></html>\n");
    // The handlers capture this, so a Routes object must stay where it was built.
    add("/", [this](const Request&, Reply& reply) { landing(reply); });
    // Added after the landing page: a telemetry path of "/" replaces it.
    add(telemetryPath_,
        [this](const Request& request, Reply& reply) { telemetry(request, reply); });
}

void Routes::add(std::string path, Handler handler) {
    handlers_[std::move(path)] = std::move(handler);
}

bool Routes::isPage(std::string_view target) const {
    return pages_ && pages_(targetPath(target)).has_value();
}

Reply Routes::answer(const Request& request) {
    Reply reply;
    reply.version = request.version == 10 ? 10 : 11;
    reply.keepAlive = request.keepAlive;
    reply.head = request.method == Method::Head;
    // Set before any check, so that the error replies below carry the configured headers too.
    reply.headers = headers_;
    // HTTP/1.1 requires one Host header; none may have two.
    if (request.hostCount > 1 || (request.version == 11 && request.hostCount == 0)) {
        reply.keepAlive = false;
        setPlain(reply, 400, "Bad Request: one Host header required\n");
        return reply;
    }
    std::string_view path = targetPath(request.target);
    // Neither credentials nor the method have been looked at yet, so a page answers whatever the
    // method is.
    if (auto page = pages_ ? pages_(path) : std::nullopt) {
        setPlain(reply, page->status, std::move(page->body));
        return reply;
    }
    // Comes before the path lookup: a request without valid credentials gets 401 for an unknown
    // path as well, not 404.
    if (!request.authorized) {
        // Closed after it: one guess a connection.
        reply.keepAlive = false;
        reply.headers.emplace_back("WWW-Authenticate", "Basic realm=\"korvane-metrics\"");
        setPlain(reply, 401, "Unauthorized\n");
        return reply;
    }
    auto handler = handlers_.find(path);
    if (handler == handlers_.end()) {
        setPlain(reply, 404, "Not Found\n");
        return reply;
    }
    // Checked after the lookup, so a POST to an unknown path gets 404 and only a known one gets
    // 405.
    if (request.method == Method::Other) {
        reply.headers.emplace_back("Allow", "GET, HEAD");
        setPlain(reply, 405, "Method Not Allowed\n");
        return reply;
    }
    // Only a default: the handler may replace it, as telemetry does with 503.
    reply.status = 200;
    handler->second(request, reply);
    return reply;
}

void Routes::landing(Reply& reply) const {
    reply.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    reply.body = landing_;
}

void Routes::telemetry(const Request& request, Reply& reply) {
    const ExpositionFormat asked =
        acceptsOpenMetrics(request.accept) ? ExpositionFormat::OpenMetrics : ExpositionFormat::Text;
    // An unset source counts as having no exposition.
    std::optional<ServedExposition> served =
        source_ ? source_(asked, acceptsGzip(request.acceptEncoding)) : std::nullopt;
    if (!served) {
        setPlain(reply, 503, "No exposition yet\n");
        return;
    }
    // The type follows the format served, not the one asked for, since the two may differ.
    reply.headers.emplace_back("Content-Type", served->format == ExpositionFormat::OpenMetrics
                                                   ? kOpenMetricsType
                                                   : kTextType);
    // Tells caches that the answer depends on these request headers, so a gzip copy is not reused
    // for a client that did not accept it.
    reply.headers.emplace_back("Vary", "Accept, Accept-Encoding");
    if (served->gzip) {
        reply.headers.emplace_back("Content-Encoding", "gzip");
    }
    reply.body.parts = std::move(served->parts);
}
