// The HTTP listener of korvane-metrics: /metrics (or the telemetry path)
// answered from the latest exposition the poller published, on its own
// thread, so a client never waits for NVML and the poller never waits for a
// client.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

// The listener's default port.
inline constexpr unsigned short kDefaultListenPort = 10099;

struct WebOptions {
    std::vector<std::string> listenAddresses; // "HOST:PORT", "[V6]:PORT", ":PORT"
    std::string telemetryPath = "/metrics";
    std::string configFile; // the web configuration file, empty for none
};

// The text of the latest exposition; called on the listener's thread, so it
// must be safe to call while the poller publishes. Never null once serving.
using ExpositionSource = std::function<std::shared_ptr<const std::string>()>;

class MetricsServer {
  public:
    virtual ~MetricsServer() = default;
    // Closes the listeners and every connection and joins the thread.
    virtual void stop() = 0;
};

// Reads the web configuration, binds every address and starts serving.
// Null with the reason in error (for a human, one line) when the
// configuration is bad or an address cannot be bound: the caller exits 2.
std::unique_ptr<MetricsServer> startMetricsServer(const WebOptions& options,
                                                  ExpositionSource source, std::string& error);
