#include "board.h"

#include "exposition.h"

void Board::publish(std::shared_ptr<const Snapshot> snapshot) {
    const std::lock_guard<std::mutex> hold(latestLock_);
    latest_ = std::move(snapshot);
    publishedAt_ = std::chrono::steady_clock::now();
}

std::optional<std::chrono::steady_clock::time_point> Board::publishedAt() {
    const std::lock_guard<std::mutex> hold(latestLock_);
    return publishedAt_;
}

std::shared_ptr<const std::string> Board::text(MetricsFormat format) {
    std::shared_ptr<const Snapshot> latest;
    {
        const std::lock_guard<std::mutex> hold(latestLock_);
        latest = latest_;
    }
    if (latest == nullptr) {
        return nullptr;
    }
    const std::lock_guard<std::mutex> hold(renderLock_);
    Rendered& rendered = rendered_[format == MetricsFormat::OpenMetrics ? 1 : 0];
    if (rendered.snapshot != latest) {
        rendered.text = std::make_shared<const std::string>(
            exposition(latest->collection, &latest->usage, format));
        rendered.snapshot = latest;
    }
    return rendered.text;
}
