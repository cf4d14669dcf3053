// The board and the listener's source in the test's own process: what a
// scrape gets after a poll, how often it is rendered and gzipped, and the
// exporter's own figures beside it.
#include "board.h"
#include "exporter_figures.h"
#include "exposition.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <thread>

namespace {

using namespace std::chrono_literals;

// Every member of a gzip stream, decoded one after another (as Go's
// gzip.Reader does by default); nothing on a damaged stream.
std::optional<std::string> gunzipAll(const std::string& data) {
    std::string out;
    std::size_t at = 0;
    while (at < data.size()) {
        z_stream z{};
        if (inflateInit2(&z, 15 + 16) != Z_OK) {
            return std::nullopt;
        }
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + at));
        z.avail_in = static_cast<uInt>(data.size() - at);
        int result = Z_OK;
        while (result == Z_OK) {
            char chunk[16384];
            z.next_out = reinterpret_cast<Bytef*>(chunk);
            z.avail_out = sizeof chunk;
            result = inflate(&z, Z_NO_FLUSH);
            out.append(chunk, sizeof chunk - z.avail_out);
        }
        at += z.total_in;
        inflateEnd(&z);
        if (result != Z_STREAM_END) {
            return std::nullopt;
        }
    }
    return out;
}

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
    std::uint64_t scrapes = 0;
    ExpositionSource source = listenerSource(board, &figures, [&scrapes] { ++scrapes; });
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
        ASSERT_EQ(first->parts.size(), 2U);
        ASSERT_EQ(second->parts.size(), 2U);
        EXPECT_EQ(first->parts[0], second->parts[0]) << "the poll's buffer, shared";
        EXPECT_NE(*first->parts[1], *second->parts[1]) << "the exporter's figures, refreshed";
        // The bytes of a scrape before the buffers were split: the GPU
        // metrics, then the figures as they were read for it.
        for (const std::uint64_t later : {0, 1}) {
            const ServedExposition& served = later == 0 ? *first : *second;
            const std::string body =
                gzip ? gunzipAll(joined(served)).value_or("damaged") : joined(served);
            ExporterProcess p;
            p.cpuMicros = *process.reads - 1 + later;
            p.maxFds = 1024;
            EXPECT_EQ(body, gpuText + exporterExposition(kBuild, p));
        }
    }
    EXPECT_EQ(board.renders(), 1U);
    EXPECT_EQ(board.gzips(), 1U);
    EXPECT_EQ(scrapes, 4U);

    // The next poll: rendered and gzipped once more, on the first reader's
    // call.
    board.publish(snapshot(1'700'000'001'000'000));
    const auto plain = source(ExpositionFormat::Text, false);
    const auto zipped = source(ExpositionFormat::Text, true);
    ASSERT_TRUE(plain && zipped);
    EXPECT_NE(plain->parts[0]->find("1700000001"), std::string::npos);
    EXPECT_EQ(gunzipAll(*zipped->parts[0]), *plain->parts[0]);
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

TEST(ExporterFigures, ReadsAtMostOnceAnInterval) {
    CountingProcess process;
    ExporterFigures figures(kBuild, process.read());
    const auto t0 = ExporterFigures::Clock::now();
    const auto first = figures.part(ExpositionFormat::Text, false, t0);
    EXPECT_EQ(figures.part(ExpositionFormat::Text, false, t0 + 999ms), first);
    EXPECT_EQ(figures.part(ExpositionFormat::Text, true, t0 + 999ms), figures.part(ExpositionFormat::Text, true, t0 + 999ms));
    EXPECT_EQ(*process.reads, 1U);
    EXPECT_EQ(figures.gzips(), 1U);
    const auto later = figures.part(ExpositionFormat::Text, false, t0 + 1000ms);
    EXPECT_NE(*later, *first);
    EXPECT_EQ(figures.refreshes(), 2U);
    EXPECT_EQ(gunzipAll(*figures.part(ExpositionFormat::Text, true, t0 + 1000ms)), *later);
}

} // namespace
