#include "long_running.h"

#include "exposition.h"
#include "poller.h"
#include "serving.h"
#include "stop.h"
#include "textfile.h"

#include <cstdio>

namespace {

constexpr int kStopped = 0;
constexpr int kCannotStart = 2;

void complain(std::string_view text) {
    std::string line = "korvane-metrics: ";
    line.append(text).append("\n");
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
    (void)std::fflush(stderr);
}

bool writeTextfile(const std::string& path, const std::string& text, std::string& error) {
    AtomicTextFile file(path);
    bool written = file.open() && file.write(text) && file.commit();
    if (!written) {
        error = file.error();
    }
    return written;
}

} // namespace

void Board::publish(std::shared_ptr<const Snapshot> snapshot) {
    const std::lock_guard<std::mutex> hold(latestLock_);
    latest_ = std::move(snapshot);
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

int runLongRunning(const CommandLine& line) {
    using Clock = std::chrono::steady_clock;
    installStopHandlers();
    Board board;
    Poller poller(line.pollInterval, line.usageRetention);
    const auto publish = [&board, &poller](Clock::time_point now) {
        auto snapshot = std::make_shared<Snapshot>();
        snapshot->collection = poller.poll(now);
        snapshot->usage = poller.usage().rows();
        board.publish(std::move(snapshot));
    };

    Clock::time_point now = Clock::now();
    publish(now);
    Clock::time_point nextPoll = poller.nextPoll(now);

    std::unique_ptr<MetricsServer> server;
    if (!line.web.listenAddresses.empty()) {
        std::string error;
        server = startMetricsServer(
            line.web, [&board] { return board.text(); }, error);
        if (server == nullptr) {
            complain(error);
            stopFinished();
            return kCannotStart;
        }
        for (const std::string& address : server->boundAddresses()) {
            complain("serving http://" + address + line.web.telemetryPath);
        }
    }

    const bool textfile = line.textfileInterval.has_value();
    Clock::time_point nextWrite = now;
    std::string lastError;
    bool everWritten = false;
    while (!stopRequested()) {
        now = Clock::now();
        if (now >= nextPoll) {
            publish(now);
            nextPoll = poller.nextPoll(now);
        }
        if (textfile && now >= nextWrite) {
            std::string error;
            if (writeTextfile(line.path, *board.text(), error)) {
                everWritten = true;
                lastError.clear();
            } else if (!everWritten) {
                // Never written: a path that cannot work; say so and stop.
                complain(error);
                if (server != nullptr) {
                    server->stop();
                }
                stopFinished();
                return kCannotStart;
            } else if (error != lastError) {
                complain(error); // once per distinct reason, then retried quietly
                lastError = error;
            }
            nextWrite += *line.textfileInterval;
            if (nextWrite <= now) {
                nextWrite = now + *line.textfileInterval;
            }
        }
        waitForStopUntil(textfile ? std::min(nextPoll, nextWrite) : nextPoll);
    }
    if (server != nullptr) {
        server->stop();
    }
    if (textfile) {
        // No stale figures served as live once the program has stopped.
        std::string error;
        if (!removeTextfile(line.path, error)) {
            complain(error);
        }
    }
    stopFinished();
    return kStopped;
}
