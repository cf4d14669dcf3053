// The health families read by the poller from the GPU stand-in loaded in the
// test's own process, on the stand-in's clock set by hand: values through a
// timeline, the facts read once a session, GPUs that answer "not supported"
// or "no permission", and a GPU lost mid-run.
#include "exposition.h"
#include "poller.h"
#include "standin_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

const Poller::Clock::time_point kBase = Poller::Clock::time_point{} + 1000h;

void load(const std::string& name, const std::string& scenario) {
    const std::filesystem::path path =
        std::filesystem::path(COLLECT_WORK_DIR) / (name + ".health.scenario");
    std::ofstream(path, std::ios::binary) << scenario;
    standInScenario(path.string());
}

std::string pollAt(Poller& poller, std::uint64_t ms) {
    standInClock(ms);
    return exposition(poller.poll(kBase + Ms(ms), standInEpochAtZero() + ms * 1000));
}

// The value of the series (name and labels as written), none without it.
std::optional<std::string> valueOf(const std::string& text, const std::string& series) {
    const std::string line = "\n" + series + " ";
    const std::size_t at = text.find(line);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const std::size_t from = at + line.size();
    return text.substr(from, text.find('\n', from) - from);
}

const std::string kGpu0 = "{gpu=\"0\",uuid=\"GPU-00000000-0000-0000-0000-000000000000\"";
const std::string kGpu1 = "{gpu=\"1\",uuid=\"GPU-00000000-0000-0000-0000-000000000001\"";

// Device 0 answers every health key; device 1 the same keys, but its
// temperature calls answer "not supported", its power "no permission" and
// its NVLink state "not supported".
const char* const kEverything = R"(
device 0 temperature ramp 0 4000 40 80
device 0 memory-temperature 55
device 0 threshold-slowdown 90
device 0 threshold-slowdown at 2000 99
device 0 threshold-shutdown 95
device 0 power-usage 71500
device 0 power-limit 250000
device 0 power-limit-min 100000
device 0 power-limit-max 300000
device 0 clock-sm 1590
device 0 max-clock-sm 2100
device 0 fan 0 30
device 0 fan 1 45
device 0 pstate 2
device 0 supported-reasons 0x44
device 0 throttle 2000 4000 0x40
device 0 violation-thermal at 3000 1500000000
device 0 ecc-mode 1
device 0 ecc-uncorrected-volatile at 3000 2
device 0 retired-double-bit 1
device 0 remapped-correctable 3
device 0 remap-pending 1
device 0 pcie-generation 4
device 0 pcie-max-width 16
device 0 pcie-replays 7
device 0 nvlink 2 up 1
device 0 nvlink 2 crc-flit 5
device 0 nvlink 2 sent 3
device 0 serial "1324"
device 0 persistence-mode 1
device 1 temperature 50
device 1 fails temperature 3
device 1 power-usage 60000
device 1 fails nvmlDeviceGetPowerUsage 4
device 1 nvlink 0 up 1
device 1 fails nvmlDeviceGetNvLinkState 3
device 1 pcie-generation 3
device 1 lost 5000
)";

TEST(HealthReads, ValuesThroughATimelineOnlyWhereTheGpuAnswers) {
    load("timeline", kEverything);
    Poller poller(1000ms, 15min);
    const std::string first = pollAt(poller, 1000);
    const std::string third = pollAt(poller, 3000);

    const struct {
        std::string series;
        std::string at1000;
        std::string at3000;
    } gpu0[] = {
        {"korvane_gpu_temperature_celsius" + kGpu0 + "}", "50", "70"},
        {"korvane_gpu_memory_temperature_celsius" + kGpu0 + "}", "55", "55"},
        // Read once a session: the scenario's later value does not show.
        {"korvane_gpu_temperature_threshold_celsius" + kGpu0 + ",threshold=\"slowdown\"}", "90",
         "90"},
        {"korvane_gpu_temperature_threshold_celsius" + kGpu0 + ",threshold=\"shutdown\"}", "95",
         "95"},
        {"korvane_gpu_power_watts" + kGpu0 + "}", "71.5", "71.5"},
        {"korvane_gpu_power_limit_watts" + kGpu0 + "}", "250", "250"},
        {"korvane_gpu_power_limit_min_watts" + kGpu0 + "}", "100", "100"},
        {"korvane_gpu_power_limit_max_watts" + kGpu0 + "}", "300", "300"},
        {"korvane_gpu_clock_hertz" + kGpu0 + ",clock=\"sm\"}", "1590000000", "1590000000"},
        {"korvane_gpu_clock_max_hertz" + kGpu0 + ",clock=\"sm\"}", "2100000000", "2100000000"},
        {"korvane_gpu_fan_speed_ratio" + kGpu0 + ",fan=\"1\"}", "0.45", "0.45"},
        {"korvane_gpu_performance_state" + kGpu0 + "}", "2", "2"},
        {"korvane_gpu_clock_event_active" + kGpu0 + ",reason=\"hw_thermal_slowdown\"}", "0", "1"},
        {"korvane_gpu_clock_event_active" + kGpu0 + ",reason=\"sw_power_cap\"}", "0", "0"},
        {"korvane_gpu_violation_seconds_total" + kGpu0 + ",reason=\"thermal\"}", "0", "1.5"},
        {"korvane_gpu_ecc_errors_total" + kGpu0 + ",error=\"uncorrected\",counter=\"volatile\"}",
         "0", "2"},
        {"korvane_gpu_retired_pages" + kGpu0 + ",cause=\"double_bit\"}", "1", "1"},
        {"korvane_gpu_remapped_rows" + kGpu0 + ",kind=\"correctable\"}", "3", "3"},
        {"korvane_gpu_remapped_rows_pending" + kGpu0 + "}", "1", "1"},
        {"korvane_gpu_pcie_link_generation" + kGpu0 + "}", "4", "4"},
        {"korvane_gpu_pcie_link_max_width" + kGpu0 + "}", "16", "16"},
        {"korvane_gpu_pcie_replays_total" + kGpu0 + "}", "7", "7"},
        {"korvane_gpu_nvlink_up" + kGpu0 + ",link=\"2\"}", "1", "1"},
        {"korvane_gpu_nvlink_errors_total" + kGpu0 + ",link=\"2\",error=\"crc_flit\"}", "5", "5"},
        {"korvane_gpu_nvlink_sent_bytes_total" + kGpu0 + ",link=\"2\"}", "3072", "3072"},
    };
    for (const auto& s : gpu0) {
        EXPECT_EQ(valueOf(first, s.series), s.at1000) << s.series;
        EXPECT_EQ(valueOf(third, s.series), s.at3000) << s.series;
    }
    // Only the reasons in the supported mask, only the links that answer.
    EXPECT_EQ(valueOf(first, "korvane_gpu_clock_event_active" + kGpu0 + ",reason=\"gpu_idle\"}"),
              std::nullopt);
    EXPECT_EQ(valueOf(first, "korvane_gpu_nvlink_up" + kGpu0 + ",link=\"0\"}"), std::nullopt);
    EXPECT_NE(first.find(",serial=\"1324\",board_part_number=\"\",persistence_mode=\"enabled\""),
              std::string::npos);

    // Device 1: refused calls give no series and no error; what it answers shows.
    for (const std::string& text : {first, third}) {
        EXPECT_EQ(valueOf(text, "korvane_gpu_temperature_celsius" + kGpu1 + "}"), std::nullopt);
        EXPECT_EQ(valueOf(text, "korvane_gpu_power_watts" + kGpu1 + "}"), std::nullopt);
        EXPECT_EQ(valueOf(text, "korvane_gpu_nvlink_up" + kGpu1 + ",link=\"0\"}"), std::nullopt);
        EXPECT_EQ(valueOf(text, "korvane_gpu_pcie_link_generation" + kGpu1 + "}"), "3");
        EXPECT_EQ(text.find("korvane_error_info"), std::string::npos) << text;
    }

    // Lost at 5 s: its health series go with it, the error says so.
    const std::string lost = pollAt(poller, 6000);
    EXPECT_EQ(valueOf(lost, "korvane_gpu_pcie_link_generation" + kGpu1 + "}"), std::nullopt);
    EXPECT_EQ(valueOf(lost, "korvane_gpu_temperature_celsius" + kGpu0 + "}"), "80");
    EXPECT_NE(lost.find("korvane_error_info{call=\"nvmlDeviceGetMemoryInfo\",error=\"GPU is "
                        "lost\",gpu=\"1\"} 1"),
              std::string::npos)
        << lost;
}

TEST(HealthReads, OtherFailuresAreCountedAsErrors) {
    load("failures", "device 0 temperature 50\ndevice 0 fails temperature 999\n"
                     "device 0 pcie-replays 1\n");
    Poller poller(1000ms, 15min);
    const std::string text = pollAt(poller, 1000);
    EXPECT_EQ(valueOf(text, "korvane_gpu_temperature_celsius" + kGpu0 + "}"), std::nullopt);
    EXPECT_EQ(valueOf(text, "korvane_gpu_pcie_replays_total" + kGpu0 + "}"), "1");
    EXPECT_NE(text.find("korvane_error_info{call=\"nvmlDeviceGetTemperature\",error="),
              std::string::npos)
        << text;
}

// A new NVML session asks again what the last one refused or read once.
TEST(HealthReads, ANewSessionAsksAgain) {
    load("session", "device 0 threshold-slowdown 90\ndevice 0 threshold-slowdown at 1500 91\n"
                    "outage 2000 2500\n");
    Poller poller(1000ms, 15min);
    EXPECT_EQ(valueOf(pollAt(poller, 1000), "korvane_gpu_temperature_threshold_celsius" + kGpu0 +
                                                ",threshold=\"slowdown\"}"),
              "90");
    (void)pollAt(poller, 2100); // the outage ends the session
    std::optional<std::string> after;
    for (std::uint64_t ms = 3000; ms < 60'000 && !after; ms += 1000) {
        after = valueOf(pollAt(poller, ms), "korvane_gpu_temperature_threshold_celsius" + kGpu0 +
                                                ",threshold=\"slowdown\"}");
    }
    EXPECT_EQ(after, "91");
}

// The long run's throughput comes from a thread of its own: a later poll
// has what the thread read after the one before.
TEST(HealthReads, ThroughputFromItsOwnThread) {
    load("throughput", "device 0 pcie-tx-throughput 5\ndevice 0 pcie-rx-throughput 7\n");
    Poller poller(1000ms, 15min);
    Collectors on;
    on.set(Collector::pcie_throughput, true);
    poller.setCollectors(on);
    const std::string series =
        "korvane_gpu_pcie_throughput_bytes_per_second" + kGpu0 + ",direction=\"received\"}";
    EXPECT_EQ(valueOf(pollAt(poller, 1000), series), std::nullopt); // nothing read yet
    std::optional<std::string> value;
    // Bounded: the thread's round takes two 20 ms calls.
    for (int tries = 0; tries < 200 && !value; ++tries) {
        std::this_thread::sleep_for(25ms);
        value = valueOf(pollAt(poller, 2000 + tries), series);
    }
    EXPECT_EQ(value, "7168");
}

} // namespace
