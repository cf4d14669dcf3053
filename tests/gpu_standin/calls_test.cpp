// The stand-in's health calls, loaded into the test's own process as NVML:
// which key each call and argument reads, what an unknown argument, a call
// without lines and a fails line answer, and the call counts.
#include "nvml.h"
#include "standin_control.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

namespace {

void useScenario(const std::string& name, const std::string& text) {
    const std::string path = std::string(STANDIN_WORK_DIR) + "/" + name + ".scenario";
    std::ofstream(path, std::ios::binary) << text;
    standInScenario(path);
    ASSERT_EQ(nvmlInit_v2(), NVML_SUCCESS);
}

nvmlDevice_t device(unsigned int index) {
    nvmlDevice_t d = nullptr;
    EXPECT_EQ(nvmlDeviceGetHandleByIndex_v2(index, &d), NVML_SUCCESS);
    return d;
}

const char* const kHealthy = "count 0 3\n"
                             "device 0 temperature ramp 0 1000 40 90\n"
                             "device 0 threshold-shutdown 95\n"
                             "device 0 threshold-slowdown 90\n"
                             "device 0 threshold-memory-max 85\n"
                             "device 0 threshold-gpu-max 88\n"
                             "device 0 memory-temperature 70\n"
                             "device 0 power-usage 250000\n"
                             "device 0 power-limit 300000\n"
                             "device 0 power-limit-min 100000\n"
                             "device 0 power-limit-max 350000\n"
                             "device 0 clock-graphics 1400\n"
                             "device 0 clock-sm 1410\n"
                             "device 0 clock-memory 1215\n"
                             "device 0 clock-video 1275\n"
                             "device 0 max-clock-sm 1980\n"
                             "device 0 fan 0 30\n"
                             "device 0 fan 1 35\n"
                             "device 0 pstate 2\n"
                             "device 0 clock-reasons 4\n"
                             "device 0 throttle 500 end 0x40\n"
                             "device 0 violation-thermal 7000000000\n"
                             "device 0 ecc-mode 1\n"
                             "device 0 ecc-corrected-volatile 11\n"
                             "device 0 ecc-uncorrected-aggregate at 600 2\n"
                             "device 0 retired-double-bit 2\n"
                             "device 0 remapped-uncorrectable 3\n"
                             "device 0 remap-pending 1\n"
                             "device 0 pcie-generation 4\n"
                             "device 0 pcie-max-width 16\n"
                             "device 0 pcie-replays 9\n"
                             "device 0 pcie-rx-throughput 2048\n"
                             "device 0 pcie-sent-bytes 123456789012\n"
                             "device 0 nvlink 1 up 1\n"
                             "device 0 nvlink 1 crc-data 5\n"
                             "device 0 nvlink 1 received 4096\n"
                             "device 0 serial \"1320921012345\"\n"
                             "device 0 compute-mode 3\n"
                             "device 1 temperature 50\n"
                             "device 1 fails temperature 4\n"
                             "device 1 pstate 0\n"
                             "device 1 fails nvmlDeviceGetPerformanceState 3\n"
                             "device 1 ecc-mode 0\n"
                             "device 1 ecc-corrected-volatile 1\n"
                             "device 2 power 50 250\n"
                             "driver-version \"470.256.02\"\n";

struct Answer {
    nvmlReturn_t status;
    unsigned long long value;
};

// Each call with its arguments, at 750 ms on the stand-in's clock.
TEST(StandInCalls, EachCallReadsItsKey) {
    useScenario("each-call", kHealthy);
    standInClock(750);
    const nvmlDevice_t d0 = device(0);
    const nvmlDevice_t d1 = device(1);
    const nvmlDevice_t d2 = device(2);
    using Call = std::function<nvmlReturn_t(unsigned long long&)>;
    const auto u32 = [](auto call) {
        return Call([call](unsigned long long& v) {
            unsigned int out = 0;
            const nvmlReturn_t status = call(&out);
            v = out;
            return status;
        });
    };
    const auto u64 = [](auto call) {
        return Call([call](unsigned long long& v) { return call(&v); });
    };
    struct Case {
        const char* what;
        Call call;
        Answer answer;
    };
    const Case cases[] = {
        {"temperature (ramp)",
         u32([&](auto* v) { return nvmlDeviceGetTemperature(d0, 0, v); }),
         {0, 77}},
        {"sensor 1", u32([&](auto* v) { return nvmlDeviceGetTemperature(d0, 1, v); }), {2, 0}},
        {"no permission", u32([&](auto* v) { return nvmlDeviceGetTemperature(d1, 0, v); }), {4, 0}},
        {"no lines", u32([&](auto* v) { return nvmlDeviceGetTemperature(d2, 0, v); }), {3, 0}},
        {"shutdown",
         u32([&](auto* v) { return nvmlDeviceGetTemperatureThreshold(d0, 0, v); }),
         {0, 95}},
        {"slowdown",
         u32([&](auto* v) { return nvmlDeviceGetTemperatureThreshold(d0, 1, v); }),
         {0, 90}},
        {"memory max",
         u32([&](auto* v) { return nvmlDeviceGetTemperatureThreshold(d0, 2, v); }),
         {0, 85}},
        {"gpu max",
         u32([&](auto* v) { return nvmlDeviceGetTemperatureThreshold(d0, 3, v); }),
         {0, 88}},
        {"acoustic",
         u32([&](auto* v) { return nvmlDeviceGetTemperatureThreshold(d0, 4, v); }),
         {3, 0}},
        {"threshold 7",
         u32([&](auto* v) { return nvmlDeviceGetTemperatureThreshold(d0, 7, v); }),
         {2, 0}},
        {"power", u32([&](auto* v) { return nvmlDeviceGetPowerUsage(d0, v); }), {0, 250000}},
        {"power from the energy line",
         u32([&](auto* v) { return nvmlDeviceGetPowerUsage(d2, v); }),
         {0, 50000}},
        {"limit",
         u32([&](auto* v) { return nvmlDeviceGetEnforcedPowerLimit(d0, v); }),
         {0, 300000}},
        {"graphics", u32([&](auto* v) { return nvmlDeviceGetClockInfo(d0, 0, v); }), {0, 1400}},
        {"sm", u32([&](auto* v) { return nvmlDeviceGetClockInfo(d0, 1, v); }), {0, 1410}},
        {"memory", u32([&](auto* v) { return nvmlDeviceGetClockInfo(d0, 2, v); }), {0, 1215}},
        {"video", u32([&](auto* v) { return nvmlDeviceGetClockInfo(d0, 3, v); }), {0, 1275}},
        {"clock 4", u32([&](auto* v) { return nvmlDeviceGetClockInfo(d0, 4, v); }), {2, 0}},
        {"max sm", u32([&](auto* v) { return nvmlDeviceGetMaxClockInfo(d0, 1, v); }), {0, 1980}},
        {"max graphics", u32([&](auto* v) { return nvmlDeviceGetMaxClockInfo(d0, 0, v); }), {3, 0}},
        {"fans", u32([&](auto* v) { return nvmlDeviceGetNumFans(d0, v); }), {0, 2}},
        {"no fans", u32([&](auto* v) { return nvmlDeviceGetNumFans(d1, v); }), {3, 0}},
        {"fan 1", u32([&](auto* v) { return nvmlDeviceGetFanSpeed_v2(d0, 1, v); }), {0, 35}},
        {"fan 2", u32([&](auto* v) { return nvmlDeviceGetFanSpeed_v2(d0, 2, v); }), {2, 0}},
        {"the fan", u32([&](auto* v) { return nvmlDeviceGetFanSpeed(d0, v); }), {0, 30}},
        {"pstate", u32([&](auto* v) { return nvmlDeviceGetPerformanceState(d0, v); }), {0, 2}},
        {"pstate fails",
         u32([&](auto* v) { return nvmlDeviceGetPerformanceState(d1, v); }),
         {3, 0}},
        {"event reasons",
         u64([&](auto* v) { return nvmlDeviceGetCurrentClocksEventReasons(d0, v); }),
         {0, 0x44}},
        {"throttle reasons",
         u64([&](auto* v) { return nvmlDeviceGetCurrentClocksThrottleReasons(d0, v); }),
         {0, 0x44}},
        {"supported",
         u64([&](auto* v) { return nvmlDeviceGetSupportedClocksEventReasons(d0, v); }),
         {0, 0x1FF}},
        {"no reasons",
         u64([&](auto* v) { return nvmlDeviceGetCurrentClocksEventReasons(d1, v); }),
         {3, 0}},
        {"corrected volatile",
         u64([&](auto* v) { return nvmlDeviceGetTotalEccErrors(d0, 0, 0, v); }),
         {0, 11}},
        {"uncorrected aggregate",
         u64([&](auto* v) { return nvmlDeviceGetTotalEccErrors(d0, 1, 1, v); }),
         {0, 2}},
        {"uncorrected volatile",
         u64([&](auto* v) { return nvmlDeviceGetTotalEccErrors(d0, 1, 0, v); }),
         {3, 0}},
        {"ECC off", u64([&](auto* v) { return nvmlDeviceGetTotalEccErrors(d1, 0, 0, v); }), {3, 0}},
        {"generation",
         u32([&](auto* v) { return nvmlDeviceGetCurrPcieLinkGeneration(d0, v); }),
         {0, 4}},
        {"max width", u32([&](auto* v) { return nvmlDeviceGetMaxPcieLinkWidth(d0, v); }), {0, 16}},
        {"width", u32([&](auto* v) { return nvmlDeviceGetCurrPcieLinkWidth(d0, v); }), {3, 0}},
        {"replays", u32([&](auto* v) { return nvmlDeviceGetPcieReplayCounter(d0, v); }), {0, 9}},
        {"received KB/s",
         u32([&](auto* v) { return nvmlDeviceGetPcieThroughput(d0, 1, v); }),
         {0, 2048}},
        {"sent KB/s", u32([&](auto* v) { return nvmlDeviceGetPcieThroughput(d0, 0, v); }), {3, 0}},
        {"link 1", u32([&](auto* v) { return nvmlDeviceGetNvLinkState(d0, 1, v); }), {0, 1}},
        {"link 0", u32([&](auto* v) { return nvmlDeviceGetNvLinkState(d0, 0, v); }), {3, 0}},
        {"link 18", u32([&](auto* v) { return nvmlDeviceGetNvLinkState(d0, 18, v); }), {2, 0}},
        {"crc data",
         u64([&](auto* v) { return nvmlDeviceGetNvLinkErrorCounter(d0, 1, 3, v); }),
         {0, 5}},
        {"counter 5",
         u64([&](auto* v) { return nvmlDeviceGetNvLinkErrorCounter(d0, 1, 5, v); }),
         {2, 0}},
        {"compute mode", u32([&](auto* v) { return nvmlDeviceGetComputeMode(d0, v); }), {0, 3}},
        {"pending pages",
         u32([&](auto* v) { return nvmlDeviceGetRetiredPagesPendingStatus(d0, v); }),
         {3, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unsigned long long value = 0;
        EXPECT_EQ(c.call(value), c.answer.status);
        if (c.answer.status == NVML_SUCCESS) {
            EXPECT_EQ(value, c.answer.value);
        }
    }

    nvmlViolationTime_t violation{};
    EXPECT_EQ(nvmlDeviceGetViolationStatus(d0, NVML_PERF_POLICY_THERMAL, &violation), 0U);
    EXPECT_EQ(violation.violationTime, 7000000000ULL);
    EXPECT_EQ(violation.referenceTime, standInEpochAtZero() + 750000);
    EXPECT_EQ(nvmlDeviceGetViolationStatus(d0, NVML_PERF_POLICY_POWER, &violation), 3U);
    EXPECT_EQ(nvmlDeviceGetViolationStatus(d0, 6, &violation), 2U);

    unsigned int low = 0;
    unsigned int high = 0;
    EXPECT_EQ(nvmlDeviceGetPowerManagementLimitConstraints(d0, &low, &high), 0U);
    EXPECT_EQ(std::make_pair(low, high), std::make_pair(100000U, 350000U));

    unsigned int rows[4] = {9, 9, 9, 9};
    EXPECT_EQ(nvmlDeviceGetRemappedRows(d0, &rows[0], &rows[1], &rows[2], &rows[3]), 0U);
    EXPECT_EQ(std::vector<unsigned int>(rows, rows + 4), (std::vector<unsigned int>{0, 3, 1, 0}));

    char serial[kSerialLength] = {};
    EXPECT_EQ(nvmlDeviceGetSerial(d0, serial, sizeof serial), 0U);
    EXPECT_STREQ(serial, "1320921012345");
    EXPECT_EQ(nvmlDeviceGetSerial(d0, serial, 13), NVML_ERROR_INSUFFICIENT_SIZE);
    EXPECT_EQ(nvmlDeviceGetVbiosVersion(d0, serial, sizeof serial), 3U);

    char version[kSystemVersionLength] = {};
    EXPECT_EQ(nvmlSystemGetDriverVersion(version, sizeof version), 0U);
    EXPECT_STREQ(version, "470.256.02");
    EXPECT_EQ(nvmlSystemGetNVMLVersion(version, sizeof version), 0U);
    EXPECT_STREQ(version, "12.535.261.03");
    int cuda = 0;
    EXPECT_EQ(nvmlSystemGetCudaDriverVersion_v2(&cuda), 0U);
    EXPECT_EQ(cuda, 12020);
    EXPECT_EQ(nvmlShutdown(), NVML_SUCCESS);
}

// Field values: each entry its own status and value type.
TEST(StandInCalls, FieldValuesAnswerPerEntry) {
    useScenario("fields", kHealthy);
    standInClock(100);
    nvmlFieldValue_t fields[5] = {};
    const std::uint32_t ids[5][2] = {{NVML_FI_DEV_MEMORY_TEMP, 0},
                                     {NVML_FI_DEV_NVLINK_THROUGHPUT_DATA_RX, 1},
                                     {NVML_FI_DEV_NVLINK_THROUGHPUT_DATA_TX, 1},
                                     {NVML_FI_DEV_PCIE_COUNT_TX_BYTES, 0},
                                     {4000, 0}};
    for (int k = 0; k < 5; ++k) {
        fields[k].fieldId = ids[k][0];
        fields[k].scopeId = ids[k][1];
    }
    ASSERT_EQ(nvmlDeviceGetFieldValues(device(0), 5, fields), NVML_SUCCESS);
    EXPECT_EQ(fields[0].nvmlReturn, 0U);
    EXPECT_EQ(fields[0].valueType, NVML_VALUE_TYPE_UNSIGNED_INT);
    EXPECT_EQ(fields[0].value.uiVal, 70U);
    EXPECT_EQ(fields[0].timestamp, static_cast<std::int64_t>(standInEpochAtZero() + 100000));
    EXPECT_EQ(fields[1].nvmlReturn, 0U);
    EXPECT_EQ(fields[1].valueType, NVML_VALUE_TYPE_UNSIGNED_LONG_LONG);
    EXPECT_EQ(fields[1].value.ullVal, 4096U);
    EXPECT_EQ(fields[2].nvmlReturn, NVML_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(fields[3].nvmlReturn, 0U);
    EXPECT_EQ(fields[3].value.ullVal, 123456789012ULL);
    EXPECT_EQ(fields[4].nvmlReturn, NVML_ERROR_INVALID_ARGUMENT);

    // Retired pages: sized first, then filled.
    unsigned int count = 0;
    EXPECT_EQ(nvmlDeviceGetRetiredPages_v2(device(0), 1, &count, nullptr, nullptr),
              NVML_ERROR_INSUFFICIENT_SIZE);
    EXPECT_EQ(count, 2U);
    unsigned long long addresses[2] = {};
    unsigned long long times[2] = {};
    EXPECT_EQ(nvmlDeviceGetRetiredPages_v2(device(0), 1, &count, addresses, times), 0U);
    EXPECT_EQ(addresses[1], 0x2000U);
    EXPECT_EQ(times[0], (standInEpochAtZero() + 100000) / 1000000);
    count = 0;
    EXPECT_EQ(nvmlDeviceGetRetiredPages_v2(device(0), 0, &count, nullptr, nullptr), 3U);
    EXPECT_EQ(nvmlShutdown(), NVML_SUCCESS);
}

std::map<std::string, unsigned long long> counts() {
    std::map<std::string, unsigned long long> read;
    std::ifstream in(STANDIN_COUNTS_FILE);
    std::string name;
    unsigned long long n = 0;
    while (in >> name >> n) {
        read[name] = n;
    }
    return read;
}

// nvmlShutdown writes how often each function was called so far.
TEST(StandInCalls, ShutdownWritesTheCounts) {
    useScenario("counts", kHealthy);
    EXPECT_EQ(nvmlShutdown(), NVML_SUCCESS);
    const auto before = counts();
    useScenario("counts", kHealthy);
    unsigned int value = 0;
    for (int k = 0; k < 3; ++k) {
        (void)nvmlDeviceGetTemperature(device(1), 0, &value);
    }
    (void)nvmlDeviceGetPcieReplayCounter(device(0), &value);
    EXPECT_EQ(nvmlShutdown(), NVML_SUCCESS);
    const auto after = counts();
    const auto grew = [&](const std::string& name) {
        const auto was = before.find(name);
        return after.at(name) - (was != before.end() ? was->second : 0);
    };
    EXPECT_EQ(grew("nvmlInit_v2"), 1U);
    EXPECT_EQ(grew("nvmlDeviceGetTemperature"), 3U);
    EXPECT_EQ(grew("nvmlDeviceGetHandleByIndex_v2"), 4U);
    EXPECT_EQ(grew("nvmlDeviceGetPcieReplayCounter"), 1U);
    EXPECT_EQ(grew("nvmlShutdown"), 1U);
}

} // namespace
