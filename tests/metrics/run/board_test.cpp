// The board and the listener's source in the test's own process: what a
// scrape gets after a poll, how often it is rendered and gzipped, and the
// exporter's own figures beside it.
#include "board.h"
#include "exporter_figures.h"
#include "exposition.h"
#include "gunzip.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;

std::string joined(const ServedExposition& served) {
    std::string out;
    for (const auto& part : served.parts) {
        out += *part;
    }
    return out;
}

std::shared_ptr<Snapshot> snapshot(std::uint64_t timestamp) {
    auto s = std::make_shared<Snapshot>();
    s->collection.timestampMicroseconds = timestamp;
    s->collection.durationNanoseconds = 1'000'000;
    GpuMetrics gpu;
    gpu.index = 0;
    gpu.uuid = "GPU-0";
    s->collection.gpus.push_back(gpu);
    return s;
}

// The exporter's process as a reader that counts its calls: each read a
// microsecond more CPU.
struct CountingProcess {
    std::shared_ptr<std::uint64_t> reads = std::make_shared<std::uint64_t>(0);
    ExporterFigures::Read read() const {
        return [reads = reads]() -> std::optional<ExporterProcess> {
            ExporterProcess p;
            p.cpuMicros = ++*reads;
            p.maxFds = 1024;
            return p;
        };
    }
};

const BuildInfo kBuild{"1.2.3", "abc", "gcc 12"};

TEST(ListenerSource, TwoScrapesAfterOnePollShareOneRenderingAndOneGzip) {
    Board board;
    CountingProcess process;
    // A short interval, so that the figures are due again between the
    // scrapes without a second's sleep.
    ExporterFigures figures(kBuild, process.read(), 50ms);
    ExpositionSource source = listenerSource(board, &figures);
    EXPECT_FALSE(source(ExpositionFormat::Text, false)) << "an exposition before any poll";

    const auto poll = snapshot(1'700'000'000'000'000);
    board.publish(poll);
    const std::string gpuText = exposition(poll->collection, &poll->usage);
    for (const bool gzip : {false, true}) {
        SCOPED_TRACE(gzip ? "gzip" : "plain");
        auto first = source(ExpositionFormat::Text, gzip);
        std::this_thread::sleep_for(60ms);
        auto second = source(ExpositionFormat::Text, gzip);
        ASSERT_TRUE(first && second);
        EXPECT_EQ(first->gzip, gzip);
        // Plain: the poll's buffer and the figures'; gzipped, the stream's
        // header and end around their pieces.
        const std::size_t parts = gzip ? 4 : 2;
        const std::size_t gpuPart = gzip ? 1 : 0;
        ASSERT_EQ(first->parts.size(), parts);
        ASSERT_EQ(second->parts.size(), parts);
        EXPECT_EQ(first->parts[gpuPart], second->parts[gpuPart]) << "the poll's buffer, shared";
        EXPECT_NE(*first->parts[gpuPart + 1], *second->parts[gpuPart + 1])
            << "the exporter's figures, refreshed";
        // The bytes of a scrape before the buffers were split: the GPU
        // metrics, then the figures as they were read for it.
        for (const std::uint64_t later : {0, 1}) {
            const ServedExposition& served = later == 0 ? *first : *second;
            const std::string body =
                gzip ? gunzip(joined(served)).value_or("damaged") : joined(served);
            ExporterProcess p;
            p.cpuMicros = *process.reads - 1 + later;
            p.maxFds = 1024;
            EXPECT_EQ(body, gpuText + exporterExposition(kBuild, p));
        }
    }
    EXPECT_EQ(board.renders(), 1U);
    EXPECT_EQ(board.gzips(), 1U);

    // The next poll: rendered and gzipped once more, on the first reader's
    // call.
    board.publish(snapshot(1'700'000'001'000'000));
    const auto plain = source(ExpositionFormat::Text, false);
    const auto zipped = source(ExpositionFormat::Text, true);
    ASSERT_TRUE(plain && zipped);
    EXPECT_NE(plain->parts[0]->find("1700000001"), std::string::npos);
    EXPECT_TRUE(gunzip(joined(*zipped)).value_or("damaged").starts_with(*plain->parts[0]));
    EXPECT_EQ(board.renders(), 2U);
    EXPECT_EQ(board.gzips(), 2U);
}

// The textfile's reader takes the text alone: no gzip made for it.
TEST(Board, RendersOncePerSnapshotAndGzipsOnlyWhenAsked) {
    Board board;
    EXPECT_EQ(board.text(), nullptr);
    board.publish(snapshot(1));
    const auto text = board.text();
    EXPECT_EQ(board.text(), text);
    EXPECT_EQ(board.renders(), 1U);
    EXPECT_EQ(board.gzips(), 0U);
}

// OpenMetrics is served in its own rendering where a renderer is given,
// else as Text, said so.
TEST(Board, RendersEachFormatApartOrTextWithoutARenderer) {
    Board textOnly;
    textOnly.publish(snapshot(1));
    auto asked = textOnly.exposition(ExpositionFormat::OpenMetrics, false);
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->format, ExpositionFormat::Text);
    EXPECT_EQ(asked->body, textOnly.text());

    Board both(Renderers{nullptr, [](const Snapshot&) { return std::string("# EOF\n"); }});
    both.publish(snapshot(1));
    auto open = both.exposition(ExpositionFormat::OpenMetrics, false);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->format, ExpositionFormat::OpenMetrics);
    EXPECT_EQ(*open->body, "# EOF\n");
    EXPECT_NE(*both.text(), "# EOF\n");
    EXPECT_EQ(both.exposition(ExpositionFormat::OpenMetrics, false)->body, open->body);
    EXPECT_EQ(both.renders(), 2U);
}

// What readiness is told: the latest poll's first error while it could not
// use NVML, nothing once a poll could.
TEST(Board, NvmlFailureIsTheLatestPolls) {
    Board board;
    EXPECT_EQ(board.nvmlFailure(), std::nullopt);
    auto missing = snapshot(1);
    missing->collection.up = false;
    missing->collection.nvmlOpen = false;
    missing->collection.gpus.clear();
    missing->collection.errors = {{"nvmlInit_v2", "Library Not Found", std::nullopt},
                                  {"nvmlDeviceGetCount_v2", "Unknown Error", std::nullopt}};
    board.publish(missing);
    EXPECT_EQ(board.nvmlFailure(), "nvmlInit_v2: Library Not Found");
    // A device failing in an open session is no NVML failure.
    auto deviceFailed = snapshot(2);
    deviceFailed->collection.up = false;
    deviceFailed->collection.errors = {{"nvmlDeviceGetMemoryInfo", "GPU is lost", 0U}};
    board.publish(deviceFailed);
    EXPECT_EQ(board.nvmlFailure(), std::nullopt);
    board.publish(missing);
    board.publish(snapshot(3));
    EXPECT_EQ(board.nvmlFailure(), std::nullopt);
}

TEST(ExporterFigures, ReadsAtMostOnceAnInterval) {
    CountingProcess process;
    ExporterFigures figures(kBuild, process.read());
    const auto t0 = ExporterFigures::Clock::now();
    const auto first = figures.part(ExpositionFormat::Text, t0);
    EXPECT_EQ(figures.part(ExpositionFormat::Text, t0 + 999ms), first);
    EXPECT_EQ(figures.piece(ExpositionFormat::Text, t0 + 999ms),
              figures.piece(ExpositionFormat::Text, t0 + 999ms));
    EXPECT_EQ(*process.reads, 1U);
    EXPECT_EQ(figures.gzips(), 1U);
    const auto later = figures.part(ExpositionFormat::Text, t0 + 1000ms);
    EXPECT_NE(*later, *first);
    EXPECT_EQ(figures.refreshes(), 2U);
    const std::shared_ptr<const GzipPiece> pieces[] = {
        figures.piece(ExpositionFormat::Text, t0 + 1000ms)};
    ServedExposition served{ExpositionFormat::Text, true, gzipStream(pieces)};
    EXPECT_EQ(gunzip(joined(served)), *later);
}

// Pieces deflated apart make one gzip member of their texts in order,
// whatever their sizes (an empty one, one past zlib's window, one of
// incompressible bytes).
TEST(GzipStream, PiecesMadeApartAreOneMember) {
    std::string large;
    for (int i = 0; i < 200'000; ++i) {
        large += "korvane_usage_sm_busy_seconds_total{gpu=\"" + std::to_string(i % 8) + "\"} " +
                 std::to_string(i) + "\n";
    }
    std::string noise;
    std::uint32_t x = 12345;
    for (int i = 0; i < 70'000; ++i) {
        x = x * 1103515245 + 12345;
        noise.push_back(static_cast<char>(x >> 24));
    }
    const std::string texts[] = {large, "", noise, "# EOF\n"};
    std::vector<std::shared_ptr<const GzipPiece>> pieces;
    std::string whole;
    for (const std::string& text : texts) {
        pieces.push_back(gzipPiece(text));
        whole += text;
    }
    ServedExposition served{ExpositionFormat::Text, true, gzipStream(pieces)};
    ASSERT_EQ(served.parts.size(), pieces.size() + 2);
    EXPECT_EQ(served.parts[1], pieces[0]->deflated) << "shared, not copied";
    EXPECT_EQ(gunzip(joined(served)), whole);
    pieces[1] = nullptr; // zlib failed
    EXPECT_TRUE(gzipStream(pieces).empty());
}

} // namespace
