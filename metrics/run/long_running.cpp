#include "long_running.h"

#include "board.h"
#include "exporter_figures.h"
#include "exporter_process.h"
#include "log.h"
#include "poller.h"
#include "revision.h"
#include "serving.h"
#include "stop.h"
#include "textfile_writer.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>

namespace {

constexpr int kStopped = 0;
constexpr int kCannotStart = 2;

// The textfile of a long run, rewritten every interval. A lasting failure
// at the first write ends the run (another writer holds the lock, no
// regular file at the path, a folder that is none); every other failure,
// and any later one, is logged once per distinct reason and retried at the
// next interval, as node_exporter keeps going whatever its textfile folder
// does.
class IntervalTextfile {
  public:
    using Clock = std::chrono::steady_clock;

    IntervalTextfile(std::string path, std::chrono::milliseconds interval, Clock::time_point now)
        : writer_(std::move(path)), interval_(interval), next_(now) {}

    Clock::time_point next() const { return next_; }
    bool due(Clock::time_point now) const { return now >= next_; }

    // Writes text, which was due at now; false when the run must end.
    bool write(Clock::time_point now, const std::string& text) {
        next_ += interval_;
        if (next_ <= now) {
            next_ = now + interval_;
        }
        const bool first = std::exchange(first_, false);
        return writer_.write(text) != TextfileWriter::Outcome::Lasting || !first;
    }

    void remove() const { writer_.remove(); }

  private:
    TextfileWriter writer_;
    std::chrono::milliseconds interval_;
    Clock::time_point next_;
    bool first_ = true;
};

// Starts the listener when addresses (or sockets of systemd's) are given;
// false when it cannot. Each exposition it serves adds one to scrapes.
bool startListener(const CommandLine& line, Board& board, std::unique_ptr<MetricsServer>& server,
                   std::optional<ExporterFigures>& figures, std::atomic<std::uint64_t>& scrapes) {
    if (!line.web.listens()) {
        return true;
    }
    std::string error;
    // The exporter's own figures after the GPU metrics, read at most once a
    // second.
    if (line.exporterMetrics) {
        figures.emplace(BuildInfo{KORVANE_VERSION, KORVANE_REVISION, KORVANE_COMPILER},
                        readExporterProcess);
    }
    ExpositionSource source =
        listenerSource(board, figures ? &*figures : nullptr, [&scrapes] { ++scrapes; });
    const auto interval = line.pollInterval;
    PageSource health = [&board, interval](std::string_view path) {
        return healthPage(path, PollerState{board.publishedAt(), interval},
                          PollerState::Clock::now());
    };
    WebOptions web = line.web;
    web.log = [](LogLevel level, const std::string& text) { logMessage(level, text); };
    server = startMetricsServer(web, std::move(source), error, std::move(health));
    if (server == nullptr) {
        logMessage(LogLevel::Error, error);
        return false;
    }
    const std::string scheme = server->tls() ? "https://" : "http://";
    for (const std::string& address : server->boundAddresses()) {
        std::string message = "serving " + scheme;
        message += address;
        message += line.web.telemetryPath;
        logMessage(LogLevel::Info, message, {{"address", address}});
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
        if (line.web.listens()) {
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
    std::optional<ExporterFigures> figures; // outlives the server
    std::unique_ptr<MetricsServer> server;
    std::optional<IntervalTextfile> textfile;
    if (line.textfileInterval) {
        textfile.emplace(line.path, *line.textfileInterval, now);
    }
    int status = startListener(line, board, server, figures, scrapes) ? kStopped : kCannotStart;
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
        if (takeReloadRequest() && server != nullptr) {
            server->reload();
        }
    }
    if (server != nullptr) {
        server->stop();
    }
    if (textfile) {
        textfile->remove();
    }
    stopFinished();
    return status;
}
