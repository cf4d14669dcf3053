// The state between the poller and its readers: the latest poll as
// published, and its exposition rendered (and gzipped) once for every
// reader.
#pragma once

#include "collection.h"
#include "gzip.h"
#include "serving.h"
#include "usage.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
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

// How a snapshot is written in each format. Without an OpenMetrics
// renderer, a request for OpenMetrics is answered in Text. The listener's
// source (exporter_figures.h) sends the exporter's own figures after the
// rendering, in Text: with an OpenMetrics renderer, those figures need
// their OpenMetrics form too, and the answer its closing "# EOF" after them.
struct Renderers {
    using Render = std::function<std::string(const Snapshot&)>;
    Render text;        // empty: the Prometheus text of exposition.h
    Render openMetrics; // empty: none
};

// The latest snapshot and its exposition. The poller publishes; readers
// (the textfile writer, the listener's thread) take the text, rendered once
// per snapshot and format on the first reader's thread, so publishing never
// waits for a rendering and a reader never waits for NVML. The gzip of a
// rendering is made once too, on the first reader that asks for it: a run
// without a listener never pays for it, and one whose scrapes come less
// often than its polls deflates once per scrape at most, not once per poll.
// The board holds one rendering (and its gzip) per format, of the latest
// snapshot it was asked for.
class Board {
  public:
    explicit Board(Renderers renderers = {});

    void publish(std::shared_ptr<const Snapshot> snapshot);
    // The Text exposition of the latest snapshot; null before the first
    // publish.
    std::shared_ptr<const std::string> text();

    struct Rendered {
        ExpositionFormat format = ExpositionFormat::Text; // Text where format has no renderer
        std::shared_ptr<const std::string> body;
        // With gzip: body as a piece of a gzip stream (gzip.h), null when zlib
        // failed.
        std::shared_ptr<const GzipPiece> piece;
    };
    // The latest snapshot's exposition in format, with its gzip piece where
    // gzip is asked; none before the first publish.
    std::optional<Rendered> exposition(ExpositionFormat format, bool gzip);

    // When the latest snapshot was published; none before the first.
    std::optional<std::chrono::steady_clock::time_point> publishedAt();
    // Why the latest snapshot's poll could not use NVML, as its first error
    // ("nvmlInit_v2: Library Not Found"); none when it could, or before the
    // first.
    std::optional<std::string> nvmlFailure();

    // Renderings and gzips made so far, every format together.
    std::uint64_t renders() const { return renders_.load(); }
    std::uint64_t gzips() const { return gzips_.load(); }

  private:
    // One format's rendering and gzip, each of the generation it was made
    // for (0: none yet).
    struct Cache {
        std::uint64_t renderedFor = 0;
        std::shared_ptr<const std::string> rendered;
        std::uint64_t gzippedFor = 0;
        std::shared_ptr<const GzipPiece> gzipped;
    };

    // The latest snapshot and its generation (counted from 1), or nothing.
    std::pair<std::shared_ptr<const Snapshot>, std::uint64_t> latest();
    std::pair<std::shared_ptr<const std::string>, std::uint64_t> render(ExpositionFormat format);

    Renderers renderers_;
    std::mutex latestLock_;
    std::shared_ptr<const Snapshot> latest_;
    std::uint64_t generation_ = 0;
    std::optional<std::chrono::steady_clock::time_point> publishedAt_;
    std::optional<std::string> nvmlFailure_;
    // Rendering and compressing each have a lock: the textfile's writer
    // never waits for a gzip.
    std::mutex renderLock_;
    std::mutex gzipLock_;
    Cache text_;
    Cache openMetrics_;
    std::atomic<std::uint64_t> renders_{0};
    std::atomic<std::uint64_t> gzips_{0};
};
