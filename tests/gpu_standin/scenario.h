// A scenario for the GPU stand-in: one instruction a line, '#' starts a
// comment, words separated by blanks, texts in double quotes with the escapes
// \n \r \t \\ \" and \xHH. STATUS is an NVML status number; PID is a number
// or "self", the process the stand-in is loaded in.
//
//   init STATUS                        nvmlInit_v2 (default 0)
//   shutdown STATUS                    nvmlShutdown (default 0)
//   count STATUS [N]                   nvmlDeviceGetCount_v2 (default: 0 and the devices given)
//   device I handle STATUS             the device queries of device I (default 0)
//   device I name STATUS ["text"]
//   device I pci STATUS ["bus id"]
//   device I memory STATUS [TOTAL FREE USED]     bytes
//   device I sizing STATUS [COUNT]     the query without an array (default: 7 and the samples)
//   device I filling STATUS [COUNT]    the query with an array; without this line it
//                                      answers like a driver: 7 and the count when the
//                                      array is too small, else 0 and the samples
//   device I sample PID TIMESTAMP SM MEM ENC DEC
//   device I samples N FIRSTPID        N made-up samples for processes FIRSTPID, FIRSTPID+1, ...
//   process PID STATUS ["name"]        nvmlSystemGetProcessName (default 6, not found)
//   processes N FIRSTPID STATUS        N processes named "process-PID"
//
// The calls only korvane-metrics makes:
//
//   device I uuid STATUS ["text"]      nvmlDeviceGetUUID (default 0 and
//                                      "GPU-00000000-0000-0000-0000-00000000000I", I as 12 digits)
//   device I utilization STATUS [GPU MEM]        nvmlDeviceGetUtilizationRates, percentages
//                                      (default 0, 0 and 0)
//   device I compute STATUS            every call of nvmlDeviceGetComputeRunningProcesses_v2
//                                      answers STATUS; without this line (or with 0) it
//                                      answers like a driver: 0 and the count when the array
//                                      holds the list (an empty list needs none), else 7 and
//                                      the count
//   device I compute-process PID USED  one entry of the list: USED bytes, or "na" for
//                                      NVML's not-available value (all ones)
//   device I compute-processes N FIRSTPID USED   N entries for FIRSTPID, FIRSTPID+1, ...
//   device I compute-growth N FIRSTPID USED      the list grows between calls: call k of
//                                      the run (from 0) also lists k*N entries FIRSTPID, ...
//   device I graphics ...              the same four for
//                                      nvmlDeviceGetGraphicsRunningProcesses_v2
//
// List entries are written in scenario order with the instance IDs all ones
// (no MIG). The call log gains "nvmlDeviceGetUUID I LENGTH",
// "nvmlDeviceGetUtilizationRates I" and
// "nvmlDeviceGet{Compute,Graphics}RunningProcesses_v2 I null|array COUNT".
//
// Texts are copied into NVML's buffers as a driver would, but with a
// terminator only when it fits: a text as long as the buffer arrives
// unterminated.
#pragma once

#include "nvml.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

inline constexpr nvmlReturn_t kNotFound = 6;

// Samples in scenario order: a single sample, or a run of made-up ones
// computed when asked for, so that a large scenario costs no memory.
struct SampleRun {
    UtilizationSample first{};
    unsigned int count = 1;
    bool madeUp = false;

    UtilizationSample at(unsigned int k) const;
};

// Processes named "process-PID" for PIDs first .. first+count-1.
struct ProcessRun {
    unsigned int first;
    unsigned int count;
    nvmlReturn_t status;
};

// Entries of a running-process list: count of them for pids first, first+1, ...
struct ListedRun {
    unsigned int first = 0;
    unsigned int count = 1;
    std::uint64_t used = 0;
};

// A running-process list of one device, as nvmlDevice*RunningProcesses_v2
// hands it out.
struct ProcessList {
    nvmlReturn_t status = 0;
    std::vector<ListedRun> runs;
    ListedRun growth{0, 0, 0}; // count entries more on every further call

    // The number of entries the call numbered callIndex (from 0) sees.
    unsigned int size(unsigned int callIndex) const;
    // Writes the first n entries that call sees.
    void copy(nvmlProcessInfo_v2_t* out, unsigned int n, unsigned int callIndex) const;
};

struct StandInDevice {
    nvmlReturn_t handle = 0;
    nvmlReturn_t name = 0;
    nvmlReturn_t pci = 0;
    nvmlReturn_t memory = 0;
    std::string nameText = "Stand-in GPU";
    std::string busId = "0000:01:00.0";
    std::uint64_t total = 0;
    std::uint64_t free = 0;
    std::uint64_t used = 0;
    nvmlReturn_t sizing = NVML_ERROR_INSUFFICIENT_SIZE;
    bool sizingCountSet = false;
    unsigned int sizingCount = 0;
    bool fillingSet = false;
    nvmlReturn_t filling = 0;
    bool fillingCountSet = false;
    unsigned int fillingCount = 0;
    std::vector<SampleRun> samples;
    nvmlReturn_t uuid = 0;
    std::string uuidText; // without a text in the scenario, loadScenario sets the default
    bool uuidTextSet = false;
    nvmlReturn_t utilization = 0;
    nvmlUtilization_t rates{0, 0};
    ProcessList compute;
    ProcessList graphics;

    unsigned int sampleCount() const;
    // Writes the first n samples, in order.
    void copySamples(UtilizationSample* out, unsigned int n) const;
};

struct StandInProcess {
    nvmlReturn_t status = 0;
    std::string name;
};

struct Scenario {
    nvmlReturn_t init = 0;
    nvmlReturn_t shutdown = 0;
    nvmlReturn_t countStatus = 0;
    unsigned int count = 0;
    std::vector<StandInDevice> devices;
    std::map<unsigned int, StandInProcess> processes;
    std::vector<ProcessRun> processRuns;

    // nvmlSystemGetProcessName's answer for pid, with its name.
    StandInProcess process(unsigned int pid) const;
};

// Reads the scenario at path. A missing path or file gives a machine without
// a driver (init answers 9); a malformed line is reported on standard error
// and makes init answer 999.
Scenario loadScenario(const char* path);

// A distinct text for every status.
const char* standInErrorText(nvmlReturn_t status);

// The ID of the process this library is loaded in.
unsigned int selfProcessId();
