// One run of an NVML program's test twin against the GPU stand-in, for
// end-to-end tests: the scenario and the call log are files named after the
// run in a work folder. The twin takes the stand-in from its own build-time
// path: the run sets no library search path.
#pragma once

#include "child_process.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// The names in folder, sorted.
inline std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct StandInRun {
    ChildResult result;
    std::string log; // the stand-in's call log, one call a line
};

// Runs program with args against scenario; the scenario and the log are
// workDir/name.scenario and .log.
inline StandInRun runWithStandIn(const std::string& program, const std::string& workDir,
                                 const std::string& name, const std::vector<std::string>& args,
                                 const std::string& scenario) {
    const std::string base = workDir + "/" + name;
    const std::string scenarioPath = base + ".scenario";
    const std::string logPath = base + ".log";
    std::ofstream(scenarioPath, std::ios::binary) << scenario;
    std::ofstream(logPath, std::ios::binary | std::ios::trunc).flush();
    StandInRun run;
    run.result = runChild(program, args,
                          {{"NVML_STANDIN_SCENARIO", scenarioPath}, {"NVML_STANDIN_LOG", logPath}});
    run.log = readFile(logPath);
    return run;
}
