// The listener's health endpoints and the exporter's own figures, end to
// end: the real program against the GPU stand-in, a hung NVML call among
// them.
#include "background_child.h"
#include "http_client.h"
#include "metrics_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The program serving on a free port of 127.0.0.1 against scenario.
class Serving {
  public:
    Serving(const std::string& name, const std::string& scenario,
            std::vector<std::string> extra = {})
        : folder_(freshFolder("health-" + name)) {
        std::ofstream(folder_ / "scenario", std::ios::binary) << scenario;
        std::vector<std::string> args = {"--web.listen-address", "127.0.0.1:0", "--poll-interval",
                                         "100ms"};
        args.insert(args.end(), extra.begin(), extra.end());
        child_ = std::make_unique<BackgroundChild>(
            METRICS_PROGRAM, args,
            Environment{{"NVML_STANDIN_SCENARIO", (folder_ / "scenario").string()}},
            (folder_ / "out").string(), (folder_ / "err").string());
        const auto until = std::chrono::steady_clock::now() + 20s;
        const std::string mark = "serving http://";
        while (address_.empty() && std::chrono::steady_clock::now() < until) {
            const std::string err = readFile(folder_ / "err");
            if (const std::size_t at = err.find(mark); at != std::string::npos) {
                const std::size_t begin = at + mark.size();
                address_ = err.substr(begin, err.find("/metrics", begin) - begin);
            } else {
                std::this_thread::sleep_for(20ms);
            }
        }
        EXPECT_FALSE(address_.empty()) << readFile(folder_ / "err");
    }

    BackgroundChild& child() { return *child_; }

    std::optional<HttpAnswer> get(const std::string& path) {
        HttpClient client;
        if (address_.empty() || !client.connect(address_)) {
            return std::nullopt;
        }
        return client.get(request("GET", path));
    }

  private:
    fs::path folder_;
    std::string address_;
    std::unique_ptr<BackgroundChild> child_;
};

constexpr const char* kOneGpu = "count 0 1\ndevice 0 memory 0 1048576 524288 524288\n";

TEST(HealthEndToEnd, ReadyHealthyAndTheExportersOwnFigures) {
    Serving serving("own", kOneGpu);
    for (const char* path : {"/-/ready", "/-/healthy"}) {
        const auto answer = serving.get(path);
        ASSERT_TRUE(answer) << path;
        EXPECT_EQ(answer->status, 200) << path << ": " << answer->body;
    }
    const auto metrics = serving.get("/metrics");
    ASSERT_TRUE(metrics);
    ASSERT_EQ(metrics->status, 200);
    const std::string& text = metrics->body;
    EXPECT_EQ(valueOf(text, "korvane_build_info", {"version=\"" METRICS_VERSION "\""}), 1) << text;
    EXPECT_EQ(valueOf(text, "korvane_up"), 1);
    // The figures of a program that runs now: started in the last hour, a
    // few MiB resident, its listening socket open.
    const auto started = valueOf(text, "process_start_time_seconds");
    ASSERT_TRUE(started) << text;
    EXPECT_GT(*started, now() - 3600);
    EXPECT_LE(*started, now() + 1);
    EXPECT_GT(valueOf(text, "process_resident_memory_bytes").value_or(0), 1 << 20);
    // Wine answers 0 for the private bytes and the handle count; Linux and
    // Windows count the mappings and the listening socket.
    EXPECT_TRUE(valueOf(text, "process_virtual_memory_bytes")) << text;
    EXPECT_TRUE(valueOf(text, "process_open_fds")) << text;
    EXPECT_GT(valueOf(text, "process_max_fds").value_or(0),
              valueOf(text, "process_open_fds").value_or(0));
    EXPECT_GE(valueOf(text, "process_cpu_seconds_total").value_or(-1), 0);
}

TEST(HealthEndToEnd, ExporterMetricsCanBeTurnedOff) {
    Serving serving("off", kOneGpu, {"--web.disable-exporter-metrics"});
    const auto metrics = serving.get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(valueOf(metrics->body, "korvane_up"), 1);
    EXPECT_EQ(metrics->body.find("korvane_build_info"), std::string::npos);
    EXPECT_EQ(metrics->body.find("process_"), std::string::npos);
}

// NVML not there for the first 5 s (a node whose driver or container
// toolkit is late): /-/ready 503 with the reason while /-/healthy and
// /metrics answer, then 200 once a poll opens NVML. A device failing in an
// open session keeps it ready.
TEST(HealthEndToEnd, ReadyOnlyOnceNvmlAnswers) {
    Serving late("late", std::string(kOneGpu) + "outage 0 5000\n");
    const auto notReady = late.get("/-/ready");
    ASSERT_TRUE(notReady);
    EXPECT_EQ(notReady->status, 503);
    EXPECT_EQ(notReady->body, "Not ready: NVML cannot be used (nvmlInit_v2: Driver Not Loaded)\n");
    EXPECT_EQ(late.get("/-/healthy")->status, 200);
    const auto metrics = late.get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->status, 200);
    EXPECT_EQ(valueOf(metrics->body, "korvane_up"), 0);

    const auto until = std::chrono::steady_clock::now() + 30s;
    std::optional<HttpAnswer> ready;
    while (std::chrono::steady_clock::now() < until) {
        ready = late.get("/-/ready");
        if (ready && ready->status == 200) {
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 200) << ready->body;
    EXPECT_EQ(valueOf(late.get("/metrics")->body, "korvane_up"), 1);

    Serving failing("device", std::string(kOneGpu) + "device 0 memory 999\n");
    EXPECT_EQ(valueOf(failing.get("/metrics")->body, "korvane_up"), 0);
    EXPECT_EQ(failing.get("/-/ready")->status, 200);
}

// An NVML call hung from 1 s to 40 s: past the 30 s bound /-/healthy says
// 503 and why, while /metrics still answers the last poll; once the call
// returns, the poller publishes again and the program stops cleanly.
TEST(HealthEndToEnd, AStuckPollerTurnsHealthyTo503WhileMetricsAnswer) {
    Serving serving("stuck", std::string(kOneGpu) + "hang 1000 40000\n");
    const auto until = std::chrono::steady_clock::now() + 60s;
    std::optional<HttpAnswer> healthy;
    while (std::chrono::steady_clock::now() < until) {
        healthy = serving.get("/-/healthy");
        if (healthy && healthy->status == 503) {
            break;
        }
        std::this_thread::sleep_for(250ms);
    }
    ASSERT_TRUE(healthy);
    ASSERT_EQ(healthy->status, 503) << healthy->body;
    EXPECT_NE(healthy->body.find("the poller has published nothing for 3"), std::string::npos)
        << healthy->body;
    const auto metrics = serving.get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->status, 200);
    EXPECT_EQ(valueOf(metrics->body, "korvane_up"), 1);
    EXPECT_EQ(serving.get("/-/ready")->status, 200);
    serving.child().requestStop();
    EXPECT_NE(serving.child().wait(30s), -1);
}

} // namespace
