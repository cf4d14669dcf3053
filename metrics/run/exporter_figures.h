// What the listener serves: the board's exposition, then the exporter's own
// figures, a small buffer of their own and its gzip, made again at most once
// a second however often the scrapes come; in OpenMetrics, its "# EOF" last.
#pragma once

#include "board.h"
#include "exporter_metrics.h"
#include "gzip.h"
#include "serving.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class ExporterFigures {
  public:
    using Clock = std::chrono::steady_clock;
    using Read = std::function<std::optional<ExporterProcess>()>;

    // read: the process' figures (readExporterProcess), called at most once
    // an interval.
    ExporterFigures(BuildInfo build, Read read,
                    std::chrono::milliseconds interval = std::chrono::seconds(1));

    // The figures as of at most an interval before now, in format; or as a
    // piece of a gzip stream (null when zlib failed).
    std::shared_ptr<const std::string> part(ExpositionFormat format, Clock::time_point now);
    std::shared_ptr<const GzipPiece> piece(ExpositionFormat format, Clock::time_point now);

    // Times the figures were read, and their gzips made.
    std::uint64_t refreshes() const;
    std::uint64_t gzips() const;

  private:
    BuildInfo build_;
    Read read_;
    std::chrono::milliseconds interval_;
    mutable std::mutex lock_;
    // One format's buffer and its gzip, made from the figures last read.
    struct Made {
        std::shared_ptr<const std::string> text; // null: not made since the read
        std::shared_ptr<const GzipPiece> gzipped;
        bool zipped = false; // gzipped made (null when zlib failed)
    };

    // format's buffer of the figures as of at most an interval before now;
    // under lock_.
    Made& made(ExpositionFormat format, Clock::time_point now);

    std::optional<Clock::time_point> readAt_;
    std::optional<ExporterProcess> process_; // as last read
    Made made_[2];                           // Text, OpenMetrics
    std::uint64_t refreshes_ = 0;
    std::uint64_t gzips_ = 0;
};

// The listener's source: the board's exposition in the format asked, then,
// with figures, the exporter's own; gzipped, all of them as one gzip stream
// (its header, the pieces, its end), or the plain parts where zlib failed.
ExpositionSource listenerSource(Board& board, ExporterFigures* figures);
