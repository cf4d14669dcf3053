#include "exporter_figures.h"

#include "gzip.h"

#include "exposition.h"

#include <algorithm>

ExporterFigures::ExporterFigures(BuildInfo build, Read read, std::chrono::milliseconds interval)
    : build_(std::move(build)), read_(std::move(read)), interval_(interval) {}

std::shared_ptr<const std::string> ExporterFigures::part(ExpositionFormat format, bool gzip,
                                                         Clock::time_point now) {
    const std::lock_guard<std::mutex> hold(lock_);
    if (!readAt_ || now - *readAt_ >= interval_) {
        process_ = read_();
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
    if (!gzip) {
        return made.text;
    }
    if (!made.zipped) {
        made.gzipped = gzipped(*made.text);
        made.zipped = true;
        ++gzips_;
    }
    return made.gzipped;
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

// The parts of one answer, plain or gzipped; with zipped, a part may be null
// (zlib failed).
std::optional<ServedExposition> parts(Board& board, ExporterFigures* figures,
                                      ExpositionFormat format, bool zipped) {
    std::optional<Board::Rendered> main = board.exposition(format, zipped);
    if (!main) {
        return std::nullopt;
    }
    ServedExposition served{main->format, zipped, {std::move(main->body)}};
    if (figures != nullptr) {
        served.parts.push_back(figures->part(main->format, zipped, ExporterFigures::Clock::now()));
    }
    if (main->format == ExpositionFormat::OpenMetrics) {
        // OpenMetrics' end, after the exporter's own figures.
        static const auto end = std::make_shared<const std::string>(kOpenMetricsEnd);
        static const std::shared_ptr<const std::string> endGzipped = gzipped(*end);
        served.parts.push_back(zipped ? endGzipped : end);
    }
    return served;
}

} // namespace

ExpositionSource listenerSource(Board& board, ExporterFigures* figures,
                                std::function<void()> scraped) {
    return [&board, figures, scraped = std::move(scraped)](
               ExpositionFormat format, bool gzip) -> std::optional<ServedExposition> {
        std::optional<ServedExposition> served = parts(board, figures, format, gzip);
        // A gzip zlib could not make: the plain parts instead.
        if (served && gzip &&
            std::find(served->parts.begin(), served->parts.end(), nullptr) != served->parts.end()) {
            served = parts(board, figures, format, false);
        }
        if (served && scraped) {
            scraped();
        }
        return served;
    };
}
