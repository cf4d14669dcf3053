#include "long_running.h"

#include "board.h"
#include "poller.h"
#include "serving.h"
#include "stop.h"
#include "textfile.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <optional>

namespace {

constexpr int kStopped = 0;
constexpr int kCannotStart = 2;

void complain(std::string_view text) {
    std::string line = "korvane-metrics: ";
    line.append(text).append("\n");
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
    (void)std::fflush(stderr);
}

// The textfile of a long run, rewritten every interval: a failure at the
// first write ends the run (a path that can never work); later ones are
// said once per distinct reason and retried at the next interval.
class IntervalTextfile {
  public:
    using Clock = std::chrono::steady_clock;

    IntervalTextfile(std::string path, std::chrono::milliseconds interval, Clock::time_point now)
        : path_(std::move(path)), interval_(interval), next_(now) {}

    Clock::time_point next() const { return next_; }
    bool due(Clock::time_point now) const { return now >= next_; }

    // Writes text, which was due at now; false when the run must end.
    bool write(Clock::time_point now, const std::string& text) {
        next_ += interval_;
        if (next_ <= now) {
            next_ = now + interval_;
        }
        AtomicTextFile file(path_);
        if (file.open() && file.write(text) && file.commit()) {
            everWritten_ = true;
            lastError_.clear();
            return true;
        }
        if (!everWritten_ || file.error() != lastError_) {
            complain(file.error());
            lastError_ = file.error();
        }
        return everWritten_;
    }

    // Removes the file, so that no stale figures are served as live once
    // the program has stopped.
    void remove() const {
        std::string error;
        if (!removeTextfile(path_, error)) {
            complain(error);
        }
    }

  private:
    std::string path_;
    std::chrono::milliseconds interval_;
    Clock::time_point next_;
    bool everWritten_ = false;
    std::string lastError_;
};

// Starts the listener when addresses are given; false when it cannot. Each
// text it serves adds one to scrapes.
bool startListener(const CommandLine& line, Board& board, std::unique_ptr<MetricsServer>& server,
                   std::atomic<std::uint64_t>& scrapes) {
    if (line.web.listenAddresses.empty()) {
        return true;
    }
    std::string error;
    server = startMetricsServer(
        line.web,
        [&board, &scrapes] {
            std::shared_ptr<const std::string> text = board.text();
            if (text != nullptr) {
                ++scrapes;
            }
            return text;
        },
        error);
    if (server == nullptr) {
        complain(error);
        return false;
    }
    for (const std::string& address : server->boundAddresses()) {
        complain("serving http://" + address + line.web.telemetryPath);
    }
    return true;
}

} // namespace

int runLongRunning(const CommandLine& line) {
    using Clock = std::chrono::steady_clock;
    installStopHandlers();
    Board board;
    Poller poller(line.pollInterval, line.usageRetention, line.usageLabels);
    // What the readers took so far, for the owners first published at 0.
    std::atomic<std::uint64_t> scrapes{0};
    std::uint64_t writes = 0;
    const auto publish = [&](Clock::time_point now) {
        auto snapshot = std::make_shared<Snapshot>();
        UsageBook::Readers readers;
        if (!line.web.listenAddresses.empty()) {
            readers.scrapes = scrapes.load();
        }
        if (line.textfileInterval) {
            readers.writes = writes;
        }
        poller.noteReads(readers);
        snapshot->collection = poller.poll(now);
        snapshot->usage = poller.usage().publishedRows();
        board.publish(std::move(snapshot));
    };

    Clock::time_point now = Clock::now();
    publish(now);
    Clock::time_point nextPoll = poller.nextPoll(now);
    std::unique_ptr<MetricsServer> server;
    std::optional<IntervalTextfile> textfile;
    if (line.textfileInterval) {
        textfile.emplace(line.path, *line.textfileInterval, now);
    }
    int status = startListener(line, board, server, scrapes) ? kStopped : kCannotStart;
    while (status == kStopped && !stopRequested()) {
        now = Clock::now();
        if (now >= nextPoll) {
            publish(now);
            nextPoll = poller.nextPoll(now);
        }
        // Rendered only when a write is due (or a client asks).
        if (textfile && textfile->due(now)) {
            if (!textfile->write(now, *board.text())) {
                status = kCannotStart;
                break;
            }
            ++writes;
        }
        waitForStopUntil(textfile ? std::min(nextPoll, textfile->next()) : nextPoll);
    }
    if (server != nullptr) {
        server->stop();
    }
    if (textfile && status == kStopped) {
        textfile->remove();
    }
    stopFinished();
    return status;
}
