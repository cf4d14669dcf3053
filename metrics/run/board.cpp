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

std::shared_ptr<const std::string> Board::text() {
    std::shared_ptr<const Snapshot> latest;
    {
        const std::lock_guard<std::mutex> hold(latestLock_);
        latest = latest_;
    }
    if (latest == nullptr) {
        return nullptr;
    }
    const std::lock_guard<std::mutex> hold(renderLock_);
    if (renderedFor_ != latest) {
        rendered_ =
            std::make_shared<const std::string>(exposition(latest->collection, &latest->usage));
        renderedFor_ = latest;
    }
    return rendered_;
}
