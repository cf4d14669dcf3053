#include "long_running.h"

#include "board.h"
#include "descriptor_budget.h"
#include "exporter_figures.h"
#include "exporter_process.h"
#include "exposition.h"
#include "log.h"
#include "poll_thread.h"
#include "poller.h"
#include "revision.h"
#include "serving.h"
#include "stop.h"
#include "textfile_writer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace {

constexpr int kStopped = 0;
constexpr int kCannotStart = 2;
// How long a stop waits for a poll in progress (and nvmlShutdown) to end.
constexpr std::chrono::milliseconds kPollGrace{500};
// How long the listener's start waits for the first poll's figures.
constexpr std::chrono::seconds kFirstPublishWait{2};

// The textfile of a long run, rewritten every interval. A lasting failure
// at the first write ends the run (no regular file at the path, a folder
// that is none); so does another writer's lock that is still held
// kBusyBound after the start (the other writer may be a run on its way out,
// a one-shot run, a restart's predecessor), tried every kBusyRetry until
// then. Every other failure, and any later one, is logged once per distinct
// reason and retried at the next interval, as node_exporter keeps going
// whatever its textfile folder does.
class IntervalTextfile {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kBusyBound{10};
    static constexpr std::chrono::seconds kBusyRetry{1};

    IntervalTextfile(std::string path, std::chrono::milliseconds interval, Clock::time_point now)
        : writer_(std::move(path)), interval_(interval), next_(now), busyUntil_(now + kBusyBound) {}

    Clock::time_point next() const { return next_; }
    bool due(Clock::time_point now) const { return now >= next_; }

    // Writes text, which was due at now; false when the run must end.
    bool write(Clock::time_point now, const std::string& text) {
        const TextfileWriter::Outcome outcome = writer_.write(text);
        if (outcome == TextfileWriter::Outcome::Busy && first_ && now < busyUntil_) {
            next_ = std::min(now + std::min<Clock::duration>(interval_, kBusyRetry), busyUntil_);
            return true;
        }
        next_ += interval_;
        if (next_ <= now) {
            next_ = now + interval_;
        }
        const bool first = std::exchange(first_, false);
        return !first || (outcome != TextfileWriter::Outcome::Lasting &&
                          outcome != TextfileWriter::Outcome::Busy);
    }

    void remove() const { writer_.remove(); }

  private:
    TextfileWriter writer_;
    std::chrono::milliseconds interval_;
    Clock::time_point next_;
    Clock::time_point busyUntil_;
    bool first_ = true;
};

// Starts the listener when addresses (or sockets of systemd's) are given;
// false when it cannot; at most connections open at once.
bool startListener(const CommandLine& line, Board& board, std::unique_ptr<MetricsServer>& server,
                   std::optional<ExporterFigures>& figures, std::size_t connections) {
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
    ExpositionSource source = listenerSource(board, figures ? &*figures : nullptr);
    const auto interval = line.pollInterval;
    PageSource health = [&board, interval](std::string_view path) {
        return healthPage(path, PollerState{board.publishedAt(), interval},
                          PollerState::Clock::now());
    };
    WebOptions web = line.web;
    web.limits.maxConnections = connections;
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

// Ends a run with status. The poll thread may be in NVML: it is asked
// first, then the listener stopped, the textfile removed and its lock
// released; it is waited for kPollGrace from the stop at most, the
// cleanup's time included, and left in its call after that: the process
// then ends here.
int endRun(int status, PollThread& polls, MetricsServer* server,
           std::optional<IntervalTextfile>& textfile) {
    const auto stopped = std::chrono::steady_clock::now();
    polls.requestStop();
    if (server != nullptr) {
        server->stop();
    }
    if (textfile) {
        textfile->remove();
        textfile.reset(); // the lock released
    }
    stopFinished();
    if (!polls.finish(stopped + kPollGrace)) {
        logMessage(LogLevel::Warn, "stopped while an NVML call had not returned: not waited for");
        endProcess(status);
    }
    return status;
}

// The board's renderings: the text of exposition.h, and OpenMetrics without
// its end, which the listener sends after the exporter's own figures.
Renderers boardRenderers() {
    Renderers renderers;
    renderers.openMetrics = [](const Snapshot& snapshot) {
        std::string text;
        writeExposition(
            snapshot.collection, [&text](std::string_view piece) { text.append(piece); },
            &snapshot.usage, MetricsFormat::OpenMetrics);
        return text;
    };
    return renderers;
}

} // namespace

int runLongRunning(const CommandLine& line) {
    using Clock = std::chrono::steady_clock;
    installStopHandlers();
    Board board(boardRenderers());
    // Before anything holds a descriptor of its own.
    const DescriptorBudget budget = descriptorBudget(line.web.limits.maxConnections);
    // On the poll thread.
    const auto publish = [&](Poller& poller, Clock::time_point now) {
        auto snapshot = std::make_shared<Snapshot>();
        snapshot->collection = poller.poll(now);
        // New owners, and new GPUs' own counters, at 0 for the hold, alike
        // for every reader.
        snapshot->usage = poller.usage().publishedRows(now, line.usageHold);
        poller.accountant().hold(snapshot->collection.deviceUsage, now, line.usageHold);
        board.publish(std::move(snapshot));
    };

    // Polls at once; the textfile is written from the first publish on.
    auto poller =
        std::make_unique<Poller>(line.pollInterval, line.usageRetention, line.usageLabels);
    poller->limitWatches(budget.pidfds);
    poller->setCollectors(line.collectors);
    PollThread polls(std::move(poller), publish, wakeWait);
    std::optional<ExporterFigures> figures; // outlives the server
    std::unique_ptr<MetricsServer> server;
    std::optional<IntervalTextfile> textfile;
    if (line.textfileInterval) {
        textfile.emplace(line.path, *line.textfileInterval, Clock::now());
    }
    // The listener starts once the first poll has published, so that a first
    // scrape has its figures; a first poll that hangs in NVML holds it back
    // kFirstPublishWait at most, and its health then says so.
    const Clock::time_point firstBy = Clock::now() + kFirstPublishWait;
    while (!board.publishedAt() && !stopRequested() && Clock::now() < firstBy) {
        waitForStopUntil(firstBy);
    }
    int status = stopRequested() || startListener(line, board, server, figures, budget.connections)
                     ? kStopped
                     : kCannotStart;
    while (status == kStopped && !stopRequested()) {
        const Clock::time_point now = Clock::now();
        // Rendered only when a write is due (or a client asks).
        bool awaitingPoll = false;
        if (textfile && textfile->due(now)) {
            const std::shared_ptr<const std::string> text = board.text();
            awaitingPoll = text == nullptr;
            if (!awaitingPoll) {
                if (!textfile->write(now, *text)) {
                    status = kCannotStart;
                    break;
                }
            }
        }
        // Until the next write, or the first publish for the first one;
        // without a textfile, until a stop or a reload.
        waitForStopUntil(textfile && !awaitingPoll ? textfile->next() : Clock::time_point::max());
        if (takeReloadRequest() && server != nullptr) {
            server->reload();
        }
    }
    return endRun(status, polls, server.get(), textfile);
}
