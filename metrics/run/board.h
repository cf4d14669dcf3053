// The state between the poller and its readers: the latest poll as
// published, and its exposition rendered once for every reader.
#pragma once

#include "collection.h"
#include "exposition.h"
#include "usage.h"

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// One poll as published: what it saw and the usage counters after it.
struct Snapshot {
    Collection collection;
    std::vector<UsageRow> usage;
};

// The latest snapshot and its exposition. The poller publishes; readers
// (the textfile writer, the listener's thread) take the text, rendered once
// per snapshot and format on the first reader's thread, so publishing never
// waits for a rendering and a reader never waits for NVML.
class Board {
  public:
    void publish(std::shared_ptr<const Snapshot> snapshot);
    // The exposition of the latest snapshot (in OpenMetrics with its end);
    // null before the first publish.
    std::shared_ptr<const std::string> text(MetricsFormat format = MetricsFormat::Text);
    // When the latest snapshot was published; none before the first.
    std::optional<std::chrono::steady_clock::time_point> publishedAt();

  private:
    std::mutex latestLock_;
    std::shared_ptr<const Snapshot> latest_;
    std::optional<std::chrono::steady_clock::time_point> publishedAt_;
    std::mutex renderLock_;
    struct Rendered {
        std::shared_ptr<const Snapshot> snapshot;
        std::shared_ptr<const std::string> text;
    };
    std::array<Rendered, 2> rendered_; // by format
};
