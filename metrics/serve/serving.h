// The HTTP listener of korvane-metrics: /metrics (or the telemetry path)
// answered from the latest exposition the poller published, on its own
// thread, so a client never waits for NVML and the poller never waits for a
// client.
#pragma once

#include "health.h"
#include "log.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The listener's default port.
inline constexpr unsigned short kDefaultListenPort = 10099;

// What one client may take. The defaults are the program's; tests shorten
// them.
struct WebLimits {
    // From the first byte of a request (or the start of a TLS handshake) to
    // its answer's start (the end of its header, its password check).
    int requestTimeoutMs = 10'000;
    // How long a kept-alive connection may wait for its next request: longer
    // than Prometheus' default scrape interval of one minute, so a scraper
    // keeps its connection.
    int idleTimeoutMs = 120'000;
    // Open connections. Past them, the connection that has waited longest
    // for a request is closed to make room; where none waits, the new one
    // is accepted and closed at once.
    std::size_t maxConnections = 512;
    // How long an answer may wait for its reader to take any of its bytes:
    // a reader that takes nothing for this long is cut.
    int writeStallMs = 10'000;
    // Requests read and not yet answered in full; past them, 503. 0: no cap.
    // The health pages are not counted.
    std::size_t maxRequests = 40;
    // Password checks waiting or running; past them, 503.
    std::size_t maxPendingChecks = 64;
    // The web configuration's files are looked at, for a change, at most
    // this often (on a new connection).
    int reloadCheckMs = 1000;
};

struct WebOptions {
    std::vector<std::string> listenAddresses; // "HOST:PORT", "[V6]:PORT", ":PORT"
    std::string telemetryPath = "/metrics";
    std::string configFile; // the web configuration file, empty for none
    // Listen on the sockets systemd passes (LISTEN_FDS) instead of
    // listenAddresses.
    bool systemdSocket = false;

    // Whether there is anything to serve on: addresses or systemd's sockets.
    bool listens() const { return !listenAddresses.empty() || systemdSocket; }
    WebLimits limits;
    // Where the listener says what happens while it runs (a new web
    // configuration taken or refused); null for nowhere. Called on the
    // listener's thread.
    std::function<void(LogLevel, const std::string&)> log;
};

// What a scrape asks for (its Accept header): Prometheus' text format, or
// OpenMetrics.
enum class ExpositionFormat { Text, OpenMetrics };

// One exposition as served: its parts sent one after another (the GPU
// metrics, then the exporter's own figures), each an immutable buffer that
// every answer sending it shares. Gzipped, the parts together are one gzip
// stream of a single member (gzip.h's pieces), as every client reads it.
struct ServedExposition {
    ExpositionFormat format = ExpositionFormat::Text; // what the parts hold
    bool gzip = false;
    std::vector<std::shared_ptr<const std::string>> parts; // none null
};

// The latest exposition in format, or in Text where that format is not
// rendered (format says which); gzipped where gzip is asked and can be made
// (gzip says whether). Nothing before the first poll. Called on the
// listener's thread, so it must be safe to call while the poller publishes.
using ExpositionSource =
    std::function<std::optional<ServedExposition>(ExpositionFormat format, bool gzip)>;

// The plain answers besides the metrics (the health endpoints), by path;
// nothing for a path it does not serve. Called on the listener's thread.
// They are answered without authentication: a probe carries no
// credentials, and they tell no figures.
using PageSource = std::function<std::optional<PlainPage>(std::string_view path)>;

class MetricsServer {
  public:
    virtual ~MetricsServer() = default;
    // Every bound endpoint, "127.0.0.1:9400" or "[::]:9400", with the port the
    // OS chose where the address asked for port 0.
    virtual std::vector<std::string> boundAddresses() const = 0;
    // Whether the listener serves TLS (https) as started.
    virtual bool tls() const = 0;
    // Reads the web configuration again now (SIGHUP); a bad one is logged
    // and the one in use kept. Safe from any thread.
    virtual void reload() = 0;
    // Closes the listeners and every connection and joins the thread.
    virtual void stop() = 0;
};

// Reads the web configuration, binds every address and starts serving.
// Null with the reason in error (for a human, one line) when the
// configuration is bad or an address cannot be bound: the caller exits 2.
std::unique_ptr<MetricsServer> startMetricsServer(const WebOptions& options,
                                                  ExpositionSource source, std::string& error,
                                                  PageSource pages = {});
