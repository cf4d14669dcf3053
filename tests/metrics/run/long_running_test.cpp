// korvane-metrics running until stopped, end to end: the real program
// against the GPU stand-in's timeline, its textfile read while it runs. The
// usage counters are checked against the timeline's truth: a process busy at
// P % for S seconds adds P/100 x S busy seconds, within 3 % plus one poll's
// worth (the first poll also covers the interval before it).
#include "background_child.h"
#include "http_client.h"
#include "metrics_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr double kPoll = 0.1; // seconds: --poll-interval 100ms

// Pids no OS process has (see e2e_test.cpp).
constexpr std::uint32_t kTrainer = 99999999;
constexpr std::uint32_t kShortJob = 99999997;

// Where a test reads the running program's exposition: its textfile, or
// /metrics over HTTP from the listener the same poller feeds.
enum class Reading { Textfile, Http };

void PrintTo(Reading r, std::ostream* os) {
    *os << (r == Reading::Http ? "Http" : "Textfile");
}

// The program, long-running, against scenario, its textfile in a fresh
// folder of the test's own; with Reading::Http it also serves on a free port
// of 127.0.0.1, and the exposition is read from there.
class LongRun {
  public:
    LongRun(const std::string& name, const std::string& scenario,
            std::vector<std::string> extraArgs = {}, Reading reading = Reading::Textfile)
        : folder_(freshFolder("long-" + name + (reading == Reading::Http ? "-http" : ""))),
          file_(folder_ / "korvane.prom"), log_(folder_ / "calls.log"), reading_(reading) {
        if (reading == Reading::Http) {
            extraArgs.insert(extraArgs.end(), {"--web.listen-address", "127.0.0.1:0"});
        }
        const fs::path scenarioPath = folder_ / "scenario";
        std::ofstream(scenarioPath, std::ios::binary) << scenario;
        // New owners held at 0 for half a second.
        std::vector<std::string> args = {
            "--textfile",      file_.string(), "--textfile.interval", "100ms",
            "--poll-interval", "100ms",        "--usage.hold",        "500ms"};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        started_ = std::chrono::steady_clock::now();
        child_ = std::make_unique<BackgroundChild>(
            METRICS_PROGRAM, args,
            Environment{{"NVML_STANDIN_SCENARIO", scenarioPath.string()},
                        {"NVML_STANDIN_LOG", log_.string()}},
            (folder_ / "out").string(), (folder_ / "err").string());
    }

    BackgroundChild& child() { return *child_; }
    const fs::path& folder() const { return folder_; }
    const fs::path& file() const { return file_; }
    std::string log() const { return readFile(log_); }
    std::string err() const { return readFile(folder_ / "err"); }
    double elapsed() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    }

    // The exposition now: the textfile, or /metrics ("" until it answers).
    std::string read() {
        std::string text;
        if (reading_ == Reading::Textfile) {
            text = readFile(file_);
        } else {
            const auto answer = get();
            text = answer && answer->status == 200 ? answer->body : "";
        }
        if (!text.empty() && !firstText_) {
            firstText_ = std::chrono::steady_clock::now();
        }
        return text;
    }
    // Seconds since the first exposition was read: at most the stand-in's
    // own time, whose clock starts at the program's first NVML call (under a
    // loaded Wine, a second or more after the start).
    double sinceFirstText() const {
        return firstText_
                   ? std::chrono::duration<double>(std::chrono::steady_clock::now() - *firstText_)
                         .count()
                   : 0;
    }

    // /metrics from the listener, with the extra header lines given.
    std::optional<HttpAnswer> get(const std::string& extra = "") {
        if (address_.empty()) {
            const std::string err = readFile(folder_ / "err");
            const std::string mark = "serving http://";
            const std::size_t at = err.find(mark);
            if (at == std::string::npos) {
                return std::nullopt;
            }
            const std::size_t begin = at + mark.size();
            address_ = err.substr(begin, err.find("/metrics", begin) - begin);
        }
        HttpClient client;
        if (!client.connect(address_)) {
            return std::nullopt;
        }
        return client.get(request("GET", "/metrics", extra));
    }

    // The exposition once `until` holds for it, read every 20 ms for at most
    // limit seconds; the last text read otherwise.
    template <typename Until> std::string await(Until until, double limit = 10) {
        std::string text;
        while (elapsed() < limit) {
            text = read();
            if (!text.empty() && until(text)) {
                return text;
            }
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << "not seen in " << limit << " s; last text:\n" << text << err();
        return text;
    }
    // The exposition once the program, and the stand-in's clock, have run
    // `seconds`, with two polls after it: a new owner stays at 0 for the hold, and a
    // poll that ran while this read was served may not have counted it yet.
    std::string after(double seconds) {
        std::string text = await([](const std::string&) { return true; });
        while (elapsed() < seconds || sinceFirstText() < seconds) {
            std::this_thread::sleep_for(20ms);
        }
        text = read();
        for (int poll = 0; poll < 2; ++poll) {
            // A poll is told by its time stamp: the exporter's own figures
            // change at every scrape.
            const auto before = valueOf(text, "korvane_collect_timestamp_seconds");
            text = await(
                [&before](const std::string& t) {
                    return valueOf(t, "korvane_collect_timestamp_seconds") != before;
                },
                seconds + 10);
        }
        return text;
    }

  private:
    fs::path folder_;
    fs::path file_;
    fs::path log_;
    Reading reading_;
    std::string address_; // of the listener, once it said
    std::chrono::steady_clock::time_point started_;
    std::optional<std::chrono::steady_clock::time_point> firstText_;
    std::unique_ptr<BackgroundChild> child_;
};

void expectNear(std::optional<double> counted, double truth, double percent,
                const std::string& what) {
    ASSERT_TRUE(counted.has_value()) << what;
    const double tolerance = 0.03 * truth + percent / 100 * kPoll + 1e-9;
    EXPECT_NEAR(*counted, truth, tolerance) << what;
}

std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

const std::string kGpu0 = "gpu=\"0\"";
const std::string kGpu1 = "gpu=\"1\"";

// Two GPUs: a trainer busy for its first 1.5 s on GPU 0, and a job that
// lives one second on GPU 1. Counters follow the truth; the ended job's time
// stays; NVML is initialised once over all the polls; a stop removes the
// file and ends the run with exit 0.
class LongRunning : public testing::TestWithParam<Reading> {};

TEST_P(LongRunning, CountersFollowTheTimelineAndOutliveTheirProcesses) {
    const std::string scenario =
        "count 0 2\nsample-period 50\n" +
        onGpu(0, kTrainer, "0", "end", 1048576, "0", "1500", "60 20 0 0") +
        onGpu(1, kShortJob, "300", "1300", 2048, "300", "1300", "30 0 10 5");
    LongRun run("timeline", scenario, {}, GetParam());
    ASSERT_TRUE(run.child().started());

    // While the job runs it has its gauges.
    const std::string during = run.await([](const std::string& t) {
        return t.find("pid=\"" + std::to_string(kShortJob) + "\"") != std::string::npos;
    });
    EXPECT_EQ(valueOf(during, "korvane_up"), 1.0);

    const std::string text = run.after(2.2);
    EXPECT_EQ(valueOf(text, "korvane_up"), 1.0) << text;
    expectNear(valueOf(text, "korvane_usage_sm_busy_seconds_total", {kGpu0}), 0.6 * 1.5, 60,
               "trainer SM");
    expectNear(valueOf(text, "korvane_usage_memory_busy_seconds_total", {kGpu0}), 0.2 * 1.5, 20,
               "trainer memory");
    expectNear(valueOf(text, "korvane_usage_sm_busy_seconds_total", {kGpu1}), 0.3, 30, "job SM");
    expectNear(valueOf(text, "korvane_usage_encoder_busy_seconds_total", {kGpu1}), 0.1, 10,
               "job encoder");
    expectNear(valueOf(text, "korvane_usage_decoder_busy_seconds_total", {kGpu1}), 0.05, 5,
               "job decoder");
    // 2048 bytes held for the job's second; one poll's worth is 204.8.
    const auto held = valueOf(text, "korvane_usage_memory_used_byte_seconds_total", {kGpu1});
    ASSERT_TRUE(held.has_value());
    EXPECT_NEAR(*held, 2048, 0.03 * 2048 + 2048 * kPoll);
    EXPECT_EQ(valueOf(text, "korvane_usage_processes_total", {kGpu0}), 1.0);
    EXPECT_EQ(valueOf(text, "korvane_usage_processes_total", {kGpu1}), 1.0);
    // The job has ended: its gauges are gone, its time is not.
    EXPECT_EQ(text.find("pid=\"" + std::to_string(kShortJob) + "\""), std::string::npos) << text;
    EXPECT_EQ(valueOf(text, "korvane_gpu_processes", {kGpu1}), 0.0);

    const std::string log = run.log();
    EXPECT_EQ(countOf(log, "nvmlInit_v2"), 1U) << log;
    EXPECT_EQ(countOf(log, "nvmlDeviceGetName"), 2U) << log; // each device identified once
    EXPECT_GE(countOf(log, "nvmlDeviceGetMemoryInfo 0"), 15U);

    run.child().requestStop();
    const int code = run.child().wait(5s);
#ifndef _WIN32
    EXPECT_EQ(code, 0) << run.err();
    std::cout << "stopped " << run.child().stopSeconds() << " s after SIGTERM\n";
    EXPECT_FALSE(fs::exists(run.file()));
    EXPECT_EQ(namesIn(run.folder()),
              (std::vector<std::string>{"calls.log", "err", "out", "scenario"}));
    EXPECT_NE(countOf(run.log(), "nvmlShutdown"), 0U);
#else
    (void)code; // Windows: ended from outside; the service tests cover its stop
#endif
}

// The driver goes away for 0.6 s: korvane_up 0 with the failure, then the
// session is opened again without a restart and counting goes on.
TEST_P(LongRunning, DriverOutageThenRecoveryWithoutARestart) {
    const std::string scenario = "count 0 1\nsample-period 50\n" +
                                 onGpu(0, kTrainer, "0", "end", 0, "0", "end", "50 0 0 0") +
                                 "outage 700 1300\n";
    LongRun run("outage", scenario, {}, GetParam());
    ASSERT_TRUE(run.child().started());
    const std::string down = run.await(
        [](const std::string& t) { return t.find("korvane_up 0\n") != std::string::npos; });
    EXPECT_NE(down.find("korvane_error_info{"), std::string::npos) << down;
    EXPECT_NE(down.find("error=\""), std::string::npos);
    EXPECT_EQ(down.find("korvane_gpu_info"), std::string::npos) << down;
    // The counters stay through the outage.
    const auto before = valueOf(down, "korvane_usage_sm_busy_seconds_total", {kGpu0});
    ASSERT_TRUE(before.has_value()) << down;

    const std::string back = run.await([](const std::string& t) {
        return t.find("korvane_up 1\n") != std::string::npos &&
               t.find("korvane_gpu_info") != std::string::npos;
    });
    const std::string later = run.after(run.elapsed() + 0.5);
    const auto after = valueOf(later, "korvane_usage_sm_busy_seconds_total", {kGpu0});
    ASSERT_TRUE(after.has_value());
    EXPECT_GT(*after, *before);
    EXPECT_EQ(valueOf(later, "korvane_usage_processes_total", {kGpu0}), 1.0);
    const std::string log = run.log();
    EXPECT_GE(countOf(log, "nvmlInit_v2"), 2U) << log;
    EXPECT_NE(countOf(log, "nvmlShutdown"), 0U) << log;
    // Said once each, however many polls the outage took.
    const std::string err = run.err();
    EXPECT_EQ(countOf(err, "level=warn msg=\"NVML unavailable\" call="), 1U) << err;
    EXPECT_EQ(countOf(err, "level=info msg=\"NVML available again\" gpus=1"), 1U) << err;
}

// GPU 1 falls off the bus: its failure is published with korvane_up 0 and
// its series left out, while GPU 0 goes on being polled and counted.
TEST_P(LongRunning, ALostGpuWhileTheOtherIsStillCounted) {
    const std::string scenario = "count 0 2\nsample-period 50\n" +
                                 onGpu(0, kTrainer, "0", "end", 0, "0", "end", "40 0 0 0") +
                                 onGpu(1, kShortJob, "0", "end", 0, "0", "end", "40 0 0 0") +
                                 "device 1 lost 600\n";
    LongRun run("lost", scenario, {}, GetParam());
    ASSERT_TRUE(run.child().started());
    // A poll that the loss falls in the middle of has GPU 1's first reads
    // and the errors of its later ones: the one after it, GPU 1 left out.
    const std::string lost = run.await([](const std::string& t) {
        return t.find("gpu=\"1\"} 1\n") != std::string::npos &&
               t.find("korvane_error_info") != std::string::npos &&
               !valueOf(t, "korvane_gpu_info", {kGpu1}).has_value();
    });
    EXPECT_EQ(valueOf(lost, "korvane_up"), 0.0);
    EXPECT_TRUE(valueOf(lost, "korvane_error_info", {kGpu1}).has_value()) << lost;
    EXPECT_FALSE(valueOf(lost, "korvane_gpu_info", {kGpu1}).has_value()) << lost;
    EXPECT_TRUE(valueOf(lost, "korvane_gpu_info", {kGpu0}).has_value()) << lost;
    const auto gpu0 = valueOf(lost, "korvane_usage_sm_busy_seconds_total", {kGpu0});
    const auto gpu1 = valueOf(lost, "korvane_usage_sm_busy_seconds_total", {kGpu1});
    ASSERT_TRUE(gpu0 && gpu1) << lost;

    const std::string later = run.after(run.elapsed() + 0.6);
    EXPECT_GT(*valueOf(later, "korvane_usage_sm_busy_seconds_total", {kGpu0}), *gpu0);
    // The lost GPU's owner keeps its time, and gains none.
    EXPECT_EQ(valueOf(later, "korvane_usage_sm_busy_seconds_total", {kGpu1}), gpu1);
    EXPECT_EQ(countOf(run.log(), "nvmlInit_v2"), 1U);
    const std::string err = run.err();
    EXPECT_EQ(countOf(err, "level=warn msg=\"GPU lost\" gpu=1 uuid=GPU-"), 1U) << err;
    EXPECT_EQ(countOf(err, "msg=\"NVML unavailable\""), 0U) << err;
}

// A job that starts and ends between reads: its owner is first published
// at 0, then with the whole job's time, so that increase() over a window
// that holds the job counts all of it.
TEST_P(LongRunning, AShortJobIsFirstPublishedAtZero) {
    const std::string scenario = "count 0 1\nsample-period 50\n" +
                                 onGpu(0, kShortJob, "600", "1100", 0, "600", "1100", "80 0 0 0");
    LongRun run("short-job", scenario, {}, GetParam());
    ASSERT_TRUE(run.child().started());
    const std::string first = run.await([](const std::string& t) {
        return valueOf(t, "korvane_usage_sm_busy_seconds_total", {kGpu0}).has_value();
    });
    EXPECT_EQ(valueOf(first, "korvane_usage_sm_busy_seconds_total", {kGpu0}), 0.0) << first;
    EXPECT_EQ(valueOf(first, "korvane_usage_processes_total", {kGpu0}), 0.0) << first;
    const std::string text = run.after(2.0);
    expectNear(valueOf(text, "korvane_usage_sm_busy_seconds_total", {kGpu0}), 0.8 * 0.5, 80,
               "job SM");
    EXPECT_EQ(valueOf(text, "korvane_usage_processes_total", {kGpu0}), 1.0) << text;
    // The device's own counters are there beside it.
    expectNear(valueOf(text, "korvane_gpu_sm_busy_seconds_total", {kGpu0}), 0.8 * 0.5, 80,
               "device SM");
    run.child().requestStop();
    (void)run.child().wait(5s);
}

INSTANTIATE_TEST_SUITE_P(Reading, LongRunning, testing::Values(Reading::Textfile, Reading::Http),
                         [](const testing::TestParamInfo<Reading>& info) {
                             return testing::PrintToString(info.param);
                         });

// XID errors at 3 s and 3.3 s on GPU 0, after NVML went away for a while
// and came back (the GPU registered again on the new session's event set):
// each warned once with its meaning as it arrives; the code's counter
// published within a second, first at 0 (the hold), then counting both. A
// stop while the event thread waits in NVML ends within a second, the
// thread joined and its set freed before the shutdown. Windows: NVML gives
// no events, so no event call and no series.
TEST(LongRunningEvents, AnXidIsWarnedAndCountedFromZero) {
    const std::string scenario = "count 0 1\noutage 500 1000\n"
                                 "device 0 xid 3000 62\ndevice 0 xid 3300 62\n";
    LongRun run("xid", scenario);
    ASSERT_TRUE(run.child().started());
#ifndef _WIN32
    const std::string xid62 = "korvane_gpu_xid_errors_total{gpu=\"0\",uuid=\"GPU-";
    const std::string first =
        run.await([&xid62](const std::string& t) { return t.find(xid62) != std::string::npos; });
    // The stand-in's clock starts after the program does: at most the
    // program's time has passed on it.
    const double seen = run.elapsed();
    EXPECT_GE(seen, 3.0);
    EXPECT_LT(seen, 3.0 + 2.0) << "published " << seen - 3.0 << " s after the event";
    std::cout << "XID published within " << seen - 3.0 << " s\n";
    EXPECT_EQ(valueOf(first, "korvane_gpu_xid_errors_total", {kGpu0, "xid=\"62\""}), 0.0) << first;
    const std::string text = run.after(4.0);
    EXPECT_EQ(valueOf(text, "korvane_gpu_xid_errors_total", {kGpu0, "xid=\"62\""}), 2.0) << text;
    EXPECT_EQ(countOf(text, "korvane_gpu_xid_errors_total{"), 1U) << text;
    const std::string err = run.err();
    EXPECT_EQ(countOf(err, "level=warn msg=\"GPU XID error\" gpu=0 uuid=GPU-00000000-0000-0000-"
                           "0000-000000000000 xid=62 meaning=\"internal micro-controller halt\" "
                           "action=\"drain and reset the node\""),
              2U)
        << err;
    EXPECT_EQ(countOf(err, "msg=\"NVML available again\""), 1U) << err;
    // Logged within a second of the event: the stand-in's clock starts at
    // the first NVML call, just before "NVML opened".
    // The time of day, in seconds, of the first line holding part.
    const auto secondsOfDay = [](const std::string& log, const std::string& part) {
        const std::size_t time = log.rfind("time=", log.find(part));
        const std::string clock = log.substr(log.find('T', time) + 1, 12); // HH:MM:SS.mmm
        return std::stod(clock.substr(0, 2)) * 3600 + std::stod(clock.substr(3, 2)) * 60 +
               std::stod(clock.substr(6));
    };
    double warned =
        secondsOfDay(err, "msg=\"GPU XID error\"") - secondsOfDay(err, "msg=\"NVML opened\"");
    warned += warned < -43200 ? 86400 : 0; // past midnight
    EXPECT_GE(warned, 2.9) << err;
    EXPECT_LT(warned, 3.0 + 1.0) << err;

    run.child().requestStop();
    EXPECT_EQ(run.child().wait(5s), 0) << run.err();
    EXPECT_LT(run.child().stopSeconds(), 1.0);
    std::cout << "stopped " << run.child().stopSeconds() << " s after SIGTERM\n";
    EXPECT_EQ(countOf(run.err(), "not waited for"), 0U) << run.err();
    const std::string log = run.log();
    EXPECT_EQ(countOf(log, "nvmlEventSetCreate"), 2U) << log;
    EXPECT_EQ(countOf(log, "nvmlDeviceRegisterEvents 0 10\n"), 2U) << log; // XID and double-bit
    EXPECT_EQ(countOf(log, "nvmlEventSetFree"), 2U) << log;
    EXPECT_LT(log.rfind("nvmlEventSetFree"), log.rfind("nvmlShutdown")) << log;
#else
    const std::string text = run.after(4.0);
    EXPECT_EQ(text.find("korvane_gpu_xid_errors"), std::string::npos) << text;
    EXPECT_EQ(countOf(run.log(), "nvmlEventSet"), 0U) << run.log();
    EXPECT_EQ(countOf(run.log(), "RegisterEvents"), 0U) << run.log();
    EXPECT_EQ(countOf(run.err(), "XID"), 0U) << run.err();
    run.child().requestStop();
    (void)run.child().wait(5s);
#endif
}

// A client that asks for OpenMetrics (as Prometheus does) gets it: counters
// with their _created samples (the owner's first sight, the device's first
// poll, the exporter's start), and "# EOF" once, after the exporter's own
// figures. A client that does not ask gets the text format.
TEST(LongRunningOpenMetrics, ServedWhenAsked) {
    const std::string scenario = "count 0 1\nsample-period 50\n" +
                                 onGpu(0, kShortJob, "0", "end", 0, "0", "end", "80 0 0 0");
    LongRun run("openmetrics", scenario, {}, Reading::Http);
    ASSERT_TRUE(run.child().started());
    (void)run.await([](const std::string& t) {
        return t.find("korvane_usage_sm_busy_seconds_total{gpu=\"0\"") != std::string::npos;
    });
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto answer = run.get(
        "Accept: application/openmetrics-text;version=1.0.0,application/"
        "openmetrics-text;version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1\r\n");
    ASSERT_TRUE(answer && answer->status == 200);
    EXPECT_EQ(answer->header("content-type"),
              "application/openmetrics-text; version=1.0.0; charset=utf-8");
    const std::string& text = answer->body;
    ASSERT_GE(text.size(), 6U);
    EXPECT_EQ(text.substr(text.size() - 6), "# EOF\n") << text;
    EXPECT_EQ(countOf(text, "# EOF"), 1U) << text;
    for (const char* line :
         {"# TYPE korvane_usage_sm_busy_seconds counter\n",
          "# TYPE korvane_gpu_sm_busy_seconds counter\n", "# TYPE process_cpu_seconds counter\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    }
    EXPECT_EQ(text.find("_total counter"), std::string::npos) << text;
    // Each created time is of this run: within the minute before now.
    for (const char* created :
         {"korvane_usage_sm_busy_seconds_created", "korvane_gpu_sm_busy_seconds_created",
          "process_cpu_seconds_created"}) {
        const auto value = valueOf(text, created);
        ASSERT_TRUE(value.has_value()) << created << "\n" << text;
        EXPECT_GT(*value, now - 60) << created;
        EXPECT_LE(*value, now + 1) << created;
    }
    const auto plain = run.get();
    ASSERT_TRUE(plain && plain->status == 200);
    EXPECT_EQ(plain->header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(plain->body.find("_created"), std::string::npos);
    EXPECT_EQ(plain->body.find("# EOF"), std::string::npos);
    run.child().requestStop();
    (void)run.child().wait(5s);
}

// An owner without a live process for the retention period is dropped.
TEST(LongRunningRetention, RetentionDropsAnIdleOwner) {
    const std::string scenario = "count 0 2\nsample-period 50\n" +
                                 onGpu(0, kShortJob, "0", "400", 0, "0", "400", "80 0 0 0") +
                                 "device 1 process " + std::to_string(kTrainer) + " 0 end 0\n";
    LongRun run("retention", scenario, {"--usage.retention", "500ms"});
    ASSERT_TRUE(run.child().started());
    const std::string held = run.await([](const std::string& t) {
        return t.find("korvane_usage_processes_total{gpu=\"0\"") != std::string::npos;
    });
    EXPECT_TRUE(valueOf(held, "korvane_usage_sm_busy_seconds_total", {kGpu0}).has_value());
    const std::string dropped = run.await([](const std::string& t) {
        return t.find("korvane_usage_processes_total{gpu=\"0\"") == std::string::npos;
    });
    // Not before the retention has passed since the job's end at 0.4 s (the
    // stand-in's clock starts after the program does).
    EXPECT_GE(run.elapsed(), 0.4 + 0.5);
    EXPECT_TRUE(valueOf(dropped, "korvane_usage_processes_total", {kGpu1}).has_value()) << dropped;
}

} // namespace
