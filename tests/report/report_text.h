// The pieces of Korvane's report, as the end-to-end tests expect them, and
// one run of Korvane against the GPU stand-in. Needs the compile definitions
// KORVANE_PROGRAM, KORVANE_IMAGE_NAME and KORVANE_E2E_WORK_DIR.
#pragma once

#include "child_process.h"
#include "standin_run.h"

#include <string>
#include <vector>

inline void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// A device's identity lines, printed before its memory is asked for.
inline std::string identity(int index, const char* name = "Tesla T4",
                            const char* bus = "0000:3B:00.0") {
    return "...Fetching Device Details...\n\nDevice ID : " + std::to_string(index) +
           "\nDevice Name : " + name + "\nPCI Bus ID : [" + bus + "]\n\n";
}

// The closing line of a device in standard mode.
inline std::string endOf(int index) {
    return "End of Device Index: " + std::to_string(index) + "\n\n";
}

// One entry of standard mode, as the lines read after "The Process Details: ".
inline std::string entry(const std::string& pid, const std::string& session,
                         const std::string& name, int mem, const std::string& mib, int sm, int enc,
                         int dec, const std::string& stamp) {
    return "\t Process ID\t: " + pid + "\n\t Session ID\t: " + session +
           "\n\t Process Name\t: " + name + "\n\t Memory %\t: " + std::to_string(mem) +
           "%\n\t Memory in MiB\t: " + mib + " MiB\n\t GPU\t\t: " + std::to_string(sm) +
           "%\n \t encUtil\t: " + std::to_string(enc) + "%\n \t decUtil\t: " + std::to_string(dec) +
           "%\n \t timeStamp\t: " + stamp + " \n\n ";
}

// One record line of wide mode.
inline std::string wideEntry(const std::string& pid, const std::string& session,
                             const std::string& name, int mem, const std::string& mib, int sm,
                             int enc, int dec) {
    return "Process Details=" + pid + "#~#" + session + "#~#" + name + "#~#" + std::to_string(mem) +
           "#~#" + mib + "#~#" + std::to_string(sm) + "#~#" + std::to_string(enc) + "#~#" +
           std::to_string(dec) + "\n";
}

// text with {pid}, {sid} and {image} replaced by what stands for the Korvane
// process of result: its ID, its session and its image name.
inline std::string withOwnProcess(std::string text, const ChildResult& result) {
    replaceAll(text, "{pid}", std::to_string(result.pid));
    replaceAll(text, "{sid}", std::to_string(currentSessionId()));
    replaceAll(text, "{image}", KORVANE_IMAGE_NAME);
    return text;
}

// Runs Korvane with args against scenario; the scenario and the call log are
// files named after name in the work directory.
inline StandInRun runAgainstStandIn(const std::string& name, const std::vector<std::string>& args,
                                    const std::string& scenario) {
    return runWithStandIn(KORVANE_PROGRAM, KORVANE_E2E_WORK_DIR, name, args, scenario);
}
