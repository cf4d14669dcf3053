/*
 * Caches the exporter's own figures as text and gzip, and joins them to the board's metrics for
 * each answer. One reading of the process serves both formats until the interval has passed; text
 * and gzip are made on first demand. The public methods take the lock and made() relies on it.
 */
#include "exporter_figures.h"

#include "gzip.h"

#include "exposition.h"

ExporterFigures::ExporterFigures(BuildInfo build, Read read, std::chrono::milliseconds interval)
    : build_(std::move(build)), read_(std::move(read)), interval_(interval) {}

// Call with lock_ held: the reference points into the shared cache, which a later refresh resets.
ExporterFigures::Made& ExporterFigures::made(ExpositionFormat format, Clock::time_point now) {
    if (!readAt_ || now - *readAt_ >= interval_) {
        process_ = read_();
        // Both formats are dropped together, as both were rendered from the old reading.
        made_[0] = Made{};
        made_[1] = Made{};
        readAt_ = now;
        ++refreshes_;
    }
    const bool openMetrics = format == ExpositionFormat::OpenMetrics;
    Made& made = made_[openMetrics ? 1 : 0];
    if (!made.text) {
        made.text = std::make_shared<const std::string>(exporterExposition(
            build_, process_, openMetrics ? MetricsFormat::OpenMetrics : MetricsFormat::Text));
    }
    return made;
}

std::shared_ptr<const std::string> ExporterFigures::part(ExpositionFormat format,
                                                         Clock::time_point now) {
    const std::lock_guard<std::mutex> hold(lock_);
    return made(format, now).text;
}

std::shared_ptr<const GzipPiece> ExporterFigures::piece(ExpositionFormat format,
                                                        Clock::time_point now) {
    const std::lock_guard<std::mutex> hold(lock_);
    Made& m = made(format, now);
    if (!m.zipped) {
        m.gzipped = gzipPiece(*m.text);
        // Records the attempt, whatever it gave, so gzip runs at most once per format between
        // refreshes.
        m.zipped = true;
        ++gzips_;
    }
    return m.gzipped;
}

std::uint64_t ExporterFigures::refreshes() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return refreshes_;
}

std::uint64_t ExporterFigures::gzips() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return gzips_;
}

namespace {

// The parts of one answer, plain or as one gzip stream; with zipped, empty
// parts where zlib failed.
std::optional<ServedExposition> parts(Board& board, ExporterFigures* figures,
                                      ExpositionFormat format, bool zipped) {
    std::optional<Board::Rendered> main = board.exposition(format, zipped);
    if (!main) {
        return std::nullopt;
    }
    const auto now = ExporterFigures::Clock::now();
    // From here on the board's format counts, not the one asked for, so that all parts of an
    // answer agree.
    const bool openMetrics = main->format == ExpositionFormat::OpenMetrics;
    // OpenMetrics' end, after the exporter's own figures.
    static const auto end = std::make_shared<const std::string>(kOpenMetricsEnd);
    if (!zipped) {
        ServedExposition served{main->format, false, {std::move(main->body)}};
        if (figures != nullptr) {
            served.parts.push_back(figures->part(main->format, now));
        }
        if (openMetrics) {
            served.parts.push_back(end);
        }
        return served;
    }
    // Compressed once and reused, since the end marker is constant. As in the plain branch it goes
    // last, because OpenMetrics allows nothing after it.
    static const std::shared_ptr<const GzipPiece> endPiece = gzipPiece(*end);
    std::vector<std::shared_ptr<const GzipPiece>> pieces{main->piece};
    if (figures != nullptr) {
        pieces.push_back(figures->piece(main->format, now));
    }
    if (openMetrics) {
        pieces.push_back(endPiece);
    }
    return ServedExposition{main->format, true, gzipStream(pieces)};
}

} // namespace

ExpositionSource listenerSource(Board& board, ExporterFigures* figures) {
    // The source keeps a reference and a bare pointer, so board and figures must outlive it. A
    // null figures leaves the exporter's own part out.
    return
        [&board, figures](ExpositionFormat format, bool gzip) -> std::optional<ServedExposition> {
            std::optional<ServedExposition> served = parts(board, figures, format, gzip);
            // A gzip zlib could not make: the plain parts instead.
            if (served && gzip && served->parts.empty()) {
                // Builds the answer anew from the board, so plain and compressed parts never mix.
                served = parts(board, figures, format, false);
            }
            return served;
        };
}
