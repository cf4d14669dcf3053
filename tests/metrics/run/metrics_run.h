// Running korvane-metrics' test twin against the GPU stand-in, for end-to-end
// tests. Needs the compile definitions METRICS_PROGRAM and METRICS_WORK_DIR.
#pragma once

#include "child_process.h"
#include "collection.h"
#include "standin_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

struct MetricsRun : StandInRun {
    double before = 0; // seconds since the epoch, around the run
    double after = 0;
};

// The versions the stand-in's driver tells unless a scenario says otherwise.
inline const DriverVersions kStandInDriver{"535.261.03", "12.2", "12.535.261.03"};

inline double now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

inline MetricsRun runMetrics(const std::string& name, const std::vector<std::string>& args,
                             const std::string& scenario) {
    MetricsRun run;
    run.before = now();
    static_cast<StandInRun&>(run) =
        runWithStandIn(METRICS_PROGRAM, METRICS_WORK_DIR, name, args, scenario);
    run.after = now();
    return run;
}

// text with the values of the duration and time-stamp samples replaced by 0,
// after checking that they are plausible for a run between before and after.
inline std::string masked(std::string text, double before, double after) {
    const auto mask = [&](const std::string& key, double low, double high) {
        const std::string line = "\n" + key + " ";
        const std::size_t at = text.find(line);
        if (at == std::string::npos) {
            ADD_FAILURE() << "no " << key << " in\n" << text;
            return;
        }
        const std::size_t start = at + line.size();
        const std::size_t end = text.find('\n', start);
        const std::string value = text.substr(start, end - start);
        const double v = std::stod(value);
        EXPECT_GE(v, low) << key << " " << value;
        EXPECT_LE(v, high) << key << " " << value;
        text.replace(start, end - start, "0");
    };
    mask("korvane_collect_duration_seconds", 0, after - before + 0.001);
    mask("korvane_collect_timestamp_seconds", before - 0.01, after + 0.01);
    return text;
}

// A fresh folder of the test's own under the work folder.
inline fs::path freshFolder(const std::string& name) {
    fs::path folder = fs::path(METRICS_WORK_DIR) / name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

// The value of the first series of family `name` whose labels hold every
// one of `labels` (each like `gpu="0"`), if any.
inline std::optional<double> valueOf(const std::string& text, const std::string& name,
                                     const std::vector<std::string>& labels = {}) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.starts_with(name + "{") && !line.starts_with(name + " ")) {
            continue;
        }
        const std::size_t space = line.rfind(' ');
        const std::string series = line.substr(0, space);
        bool all = true;
        for (const std::string& l : labels) {
            all = all && series.find(l) != std::string::npos;
        }
        if (all) {
            return std::stod(line.substr(space + 1));
        }
    }
    return std::nullopt;
}

// Timeline lines: pid on device from `from` to `to` ms ("end" for ever),
// holding used bytes, busy at sm % (and the other percentages) over
// [busyFrom, busyTo).
inline std::string onGpu(unsigned device, std::uint32_t pid, const std::string& from,
                         const std::string& to, std::uint64_t used, const std::string& busyFrom,
                         const std::string& busyTo, const std::string& percents) {
    const std::string d = "device " + std::to_string(device) + " ";
    const std::string p = std::to_string(pid) + " ";
    return d + "process " + p + from + " " + to + " " + std::to_string(used) + "\n" + d + "busy " +
           p + busyFrom + " " + busyTo + " " + percents + "\n";
}
