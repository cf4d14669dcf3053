/*
 * Passes the newest snapshot from a publisher to its readers by shared pointer, with a generation
 * number that tells whether a cached rendering or gzip still fits. A reader copies both under
 * latestLock_, renders under renderLock_ and compresses under gzipLock_, giving up each lock
 * before taking the next. What a reader got stays alive while it holds the pointer, even after the
 * cache has moved on.
 */
#include "board.h"

#include "exposition.h"
#include "gzip.h"

Board::Board(Renderers renderers) : renderers_(std::move(renderers)) {
    if (!renderers_.text) {
        renderers_.text = [](const Snapshot& snapshot) {
            // The leading :: is needed: inside Board the plain name finds the member function.
            return ::exposition(snapshot.collection, &snapshot.usage);
        };
    }
}

void Board::publish(std::shared_ptr<const Snapshot> snapshot) {
    // Read before the snapshot is moved into latest_ below, and outside the lock to keep that
    // short. The snapshot must not be null.
    std::optional<std::string> failure;
    if (const Collection& c = snapshot->collection; !c.nvmlOpen) {
        failure = c.errors.empty() ? std::string("no session")
                                   : c.errors.front().call + ": " + c.errors.front().error;
    }
    const std::lock_guard<std::mutex> hold(latestLock_);
    latest_ = std::move(snapshot);
    ++generation_;
    publishedAt_ = std::chrono::steady_clock::now();
    nvmlFailure_ = std::move(failure);
}

std::optional<std::chrono::steady_clock::time_point> Board::publishedAt() {
    const std::lock_guard<std::mutex> hold(latestLock_);
    return publishedAt_;
}

std::optional<std::string> Board::nvmlFailure() {
    const std::lock_guard<std::mutex> hold(latestLock_);
    return nvmlFailure_;
}

std::pair<std::shared_ptr<const Snapshot>, std::uint64_t> Board::latest() {
    const std::lock_guard<std::mutex> hold(latestLock_);
    return {latest_, generation_};
}

std::pair<std::shared_ptr<const std::string>, std::uint64_t>
Board::render(ExpositionFormat format) {
    auto [snapshot, generation] = latest();
    if (snapshot == nullptr) {
        return {nullptr, 0};
    }
    Cache& cache = format == ExpositionFormat::OpenMetrics ? openMetrics_ : text_;
    const Renderers::Render& renderer =
        format == ExpositionFormat::OpenMetrics ? renderers_.openMetrics : renderers_.text;
    const std::lock_guard<std::mutex> hold(renderLock_);
    // Tests for a difference, not for age, so the text matches the generation returned with it: a
    // reader arriving with 4 after 5 was rendered renders 4 again.
    if (cache.renderedFor != generation) {
        // The rendering before is let go first: at most one in the making
        // beside the ones still being sent.
        cache.rendered.reset();
        cache.rendered = std::make_shared<const std::string>(renderer(*snapshot));
        cache.renderedFor = generation;
        ++renders_;
    }
    return {cache.rendered, generation};
}

std::shared_ptr<const std::string> Board::text() {
    return render(ExpositionFormat::Text).first;
}

std::optional<Board::Rendered> Board::exposition(ExpositionFormat format, bool gzip) {
    if (format == ExpositionFormat::OpenMetrics && !renderers_.openMetrics) {
        format = ExpositionFormat::Text;
    }
    auto [text, generation] = render(format);
    if (text == nullptr) {
        return std::nullopt;
    }
    if (!gzip) {
        return Rendered{format, std::move(text), nullptr};
    }
    Cache& cache = format == ExpositionFormat::OpenMetrics ? openMetrics_ : text_;
    const std::lock_guard<std::mutex> hold(gzipLock_);
    // A newer generation's gzip already made is as good as this one's.
    if (cache.gzippedFor < generation) {
        cache.gzipped.reset();
        cache.gzipped = gzipPiece(*text);
        // Set even when the piece is null, so a failed compression is not tried again for this
        // generation.
        cache.gzippedFor = generation;
        ++gzips_;
    }
    return Rendered{format, std::move(text), cache.gzipped};
}
