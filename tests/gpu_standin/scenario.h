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
//
// A timeline, for programs that run on and poll. Times are milliseconds on
// the stand-in's clock, which starts at the first call into the library in
// the process (a steady clock); TO may be "end". A sample's time stamp is in
// microseconds since the Unix epoch: the system clock at the clock's start,
// plus the sample's time.
//
//   sample-period MS                   the driver's sample period (default 100)
//   clock-offset MS                    the clock starts at MS instead of 0, as if
//                                      MS had passed before the first call
//   device I process PID FROM TO [USED]          PID is in the compute list during
//                                      [FROM, TO), holding USED bytes or "na" (default 0);
//                                      a PID may have several such lines
//   device I graphics-process PID FROM TO [USED] the same for the graphics list
//                                      (compute-process PID FROM TO [USED] is the same as
//                                      process; with one word after PID, both are the
//                                      static lines above)
//   device I busy PID FROM TO SM MEM ENC DEC     the driver samples PID with these
//                                      percentages (above 100 allowed) at every multiple t
//                                      of the sample period with FROM <= t < TO
//   device I lost FROM                 from FROM on, every call on the device's handle,
//                                      and nvmlDeviceGetHandleByIndex_v2 for I, answer 15
//   device I absent FROM TO            the GPU is off the bus during [FROM, TO): its calls
//                                      answer 15 as when lost, and nvmlDeviceGetCount_v2
//                                      counts only the devices below the first absent one
//                                      (with outage lines, a GPU that leaves and comes back
//                                      at the same index)
//   clock-step AT MS                   the system clock steps back MS ms at AT: every time
//                                      stamp of a sample, row or device sample taken at or
//                                      after AT is MS ms lower, and so is
//                                      standInEpochAtZero read at or after AT
//   outage FROM TO [STATUS]            during [FROM, TO) every call but nvmlShutdown
//                                      answers 9 (nvmlInit_v2 too, leaving a session as it
//                                      was); from TO on, the calls of a session begun
//                                      before TO, but nvmlInit_v2, nvmlShutdown and
//                                      nvmlErrorString, answer STATUS (default 9), until
//                                      nvmlInit_v2 succeeds again. A session begins at a
//                                      successful nvmlInit_v2. nvmlShutdown always
//                                      answers its own line's status (default 0).
//   hang FROM TO                       a call past nvmlInit_v2 (but nvmlShutdown and
//                                      nvmlErrorString) made during [FROM, TO) waits until
//                                      TO, then answers as it would have: a hung driver
//
// With any of these lines:
// - The running-process lists hold the static entries, then the timed ones
//   whose interval holds now, in scenario order.
// - nvmlDeviceGetProcessUtilization, on a device without sample, samples,
//   sizing or filling lines, answers like a driver: of every PID with busy
//   lines, its newest sample taken at or before now, if its time stamp is
//   above lastSeen (where a PID's lines overlap, the later line gives the
//   values). No sample: 6 and the count 0; no array or too small an array: 7
//   and the count; else 0 and the samples.
// - nvmlDeviceGetUtilizationRates, on a device without a utilization line,
//   answers 0 with gpu = min(100, the sum of SM of the samples taken at the
//   newest multiple of the period at or before now; 0 when none is), memory
//   likewise from MEM.
// - Memory figures, names and everything else stay as their static lines say.
// - The call log is as without a timeline; the utilization call's line ends
//   with lastSeen, so a test can check what a program asked for.
//
// How the driver keeps and answers per-process records (the three models
// of a long-running reader's notes: A is "rows newest" with records every
// sample period, B "rows average" with the same records, C "rows average"
// with "records irregular 300 7000"):
//
//   rows newest|average                a row is a process's newest record
//                                      newer than lastSeen (default), or the
//                                      mean of its records newer than lastSeen,
//                                      stamped with the newest of them
//   records every-period               a record at every multiple t of the sample
//                                      period where the process was busy during
//                                      (t - period, t], with its share of it (the
//                                      default; without a rows or records line,
//                                      the samples of the busy lines above)
//   records irregular MIN MAX          records MIN to MAX ms apart (a fixed
//                                      sequence per pid), from the pid's first
//                                      busy line on, each the busy share since
//                                      the pid's previous record; none where
//                                      that share is 0
//   device I bursts PID SM MEM ENC DEC FROM TO [FROM TO ...]   busy lines at the
//                                      same percentages over several intervals
//   device I invisible FROM TO SM MEM ENC DEC    work no list and no row shows:
//                                      only the device's own samples count it
//
// The device's own figures (the calls only the long-running mode makes):
//
//   device I device-samples STATUS [TYPE]         nvmlDeviceGetSamples answers
//                                      STATUS for TYPE (1 GPU, 2 memory, 3
//                                      encoder, 4 decoder; without TYPE all four)
//   device-buffer N                    samples the driver keeps per device and
//                                      type (default 120)
//   device I power IDLE PEAK           the energy counter, from the timeline:
//                                      IDLE W plus (PEAK - IDLE) W x the device's
//                                      GPU utilization, from clock 0 (without this
//                                      line the call answers 3)
//   device I energy STATUS             nvmlDeviceGetTotalEnergyConsumption answers
//                                      STATUS
//   device I energy-reset AT           the counter starts again from 0 at AT ms, as
//                                      after a driver reload
//   device I energy-dip FROM TO MJ     during [FROM, TO) the counter reads MJ millijoules
//                                      below its value (a reading behind the one before)
//
// With a timeline, nvmlDeviceGetSamples answers, for types 1 to 4, a sample
// at every multiple t > 0 of the sample period up to now whose time stamp is
// above lastSeen (the newest device-buffer of them, oldest first): the
// share of (t - period, t] the busy and invisible lines of every process
// fill, summed over them and at most 100, of SM, MEM, ENC or DEC; value type
// 1 (unsigned int). Without an array it answers 0 and device-buffer as the
// count; with too small an array, the oldest that fit. No sample: 6. Without
// a timeline it answers 3. The call log gains
// "nvmlDeviceGetSamples I TYPE null|array COUNT LASTSEEN" and
// "nvmlDeviceGetTotalEnergyConsumption I".
//
// The device's health (the calls of temperatures, power, clocks, fans,
// clock-event reasons, violations, ECC, retired pages, remapped rows, PCIe,
// NVLink and identity). A KEY names one value; VALUE is a number:
//
//   device I KEY VALUE                 KEY is VALUE from 0 ms on
//   device I KEY at T VALUE            KEY is VALUE from T on
//   device I KEY ramp FROM TO A B      KEY goes from A at FROM to B at TO, in a
//                                      straight line (rounded down), and stays B
//   device I throttle FROM TO MASK     clock-reasons has the bits of MASK during
//                                      [FROM, TO) besides its own value
//   device I fails KEY STATUS          the calls that read KEY answer STATUS
//   device I fails CALL STATUS         the call named CALL (nvmlDevice...) answers
//                                      STATUS, whatever it is asked
//
// At time t the last of KEY's lines (in scenario order) that has begun gives
// the value; before the first has begun it is 0. A call answers 3 when none
// of the keys it reads has a line (so a scenario without health lines has
// none of these figures), 2 for an argument the driver does not know, and
// keys without lines read 0 where one call gives several. The keys and the
// calls that read them:
//
//   temperature                        nvmlDeviceGetTemperature (sensor 0), C
//   memory-temperature                 field 82 of nvmlDeviceGetFieldValues, C
//   threshold-shutdown, threshold-slowdown, threshold-memory-max, threshold-gpu-max
//                                      nvmlDeviceGetTemperatureThreshold 0, 1, 2, 3 (C;
//                                      4 to 6 answer 3)
//   power-usage                        nvmlDeviceGetPowerUsage, mW; without it, a
//                                      power line gives IDLE + (PEAK - IDLE) x the
//                                      GPU utilization
//   power-limit                        nvmlDeviceGetEnforcedPowerLimit, mW
//   power-limit-min, power-limit-max   nvmlDeviceGetPowerManagementLimitConstraints, mW
//   clock-graphics, clock-sm, clock-memory, clock-video
//                                      nvmlDeviceGetClockInfo 0, 1, 2, 3, MHz
//   max-clock-graphics, max-clock-sm, max-clock-memory, max-clock-video
//                                      nvmlDeviceGetMaxClockInfo, the same
//   fan N                              nvmlDeviceGetFanSpeed_v2 N, percent (fan 0 also
//                                      nvmlDeviceGetFanSpeed); nvmlDeviceGetNumFans
//                                      counts up to the highest N given, and
//                                      nvmlDeviceGetFanSpeed_v2 answers 2 past it
//   pstate                             nvmlDeviceGetPerformanceState
//   clock-reasons                      nvmlDeviceGetCurrentClocksEventReasons and
//                                      ...ThrottleReasons, a mask (with throttle lines)
//   supported-reasons                  nvmlDeviceGetSupportedClocksEventReasons and
//                                      ...ThrottleReasons (default, where clock-reasons
//                                      has lines: all nine bits, 0x1FF)
//   violation-power, violation-thermal, violation-sync-boost, violation-board-limit,
//   violation-low-utilization, violation-reliability
//                                      nvmlDeviceGetViolationStatus 0 to 5, ns (10 and
//                                      11 answer 3); referenceTime is now, in us
//   ecc-mode                           nvmlDeviceGetEccMode, current and pending (0 or 1)
//   ecc-corrected-volatile, ecc-corrected-aggregate, ecc-uncorrected-volatile,
//   ecc-uncorrected-aggregate          nvmlDeviceGetTotalEccErrors; 3 while ecc-mode is 0
//   retired-single-bit, retired-double-bit
//                                      nvmlDeviceGetRetiredPages_v2 0, 1: that many pages
//                                      (addresses 0x1000 x (k + 1), time stamps now in
//                                      seconds); too small an array answers 7 and the count
//   retired-pending                    nvmlDeviceGetRetiredPagesPendingStatus
//   remapped-correctable, remapped-uncorrectable, remap-pending, remap-failed
//                                      nvmlDeviceGetRemappedRows' four figures
//   pcie-generation, pcie-width        nvmlDeviceGetCurrPcieLinkGeneration, ...Width
//   pcie-max-generation, pcie-max-width
//                                      nvmlDeviceGetMaxPcieLinkGeneration, ...Width
//   pcie-replays                       nvmlDeviceGetPcieReplayCounter
//   pcie-tx-throughput, pcie-rx-throughput
//                                      nvmlDeviceGetPcieThroughput 0, 1, KB/s; every
//                                      call takes 20 ms, as the driver's does
//   pcie-sent-bytes, pcie-received-bytes
//                                      fields 197, 198, bytes
//   nvlink N up                        nvmlDeviceGetNvLinkState N (0 or 1); links from 18
//                                      on answer 2
//   nvlink N replay|recovery|crc-flit|crc-data|ecc-data
//                                      nvmlDeviceGetNvLinkErrorCounter N, counters 0 to 4
//   nvlink N sent|received             fields 138, 139 with scopeId N, KiB
//   persistence-mode, compute-mode     nvmlDeviceGetPersistenceMode, ...ComputeMode
//   mig-mode                           nvmlDeviceGetMigMode, current and pending
//   vbios "text", serial "text", part-number "text"
//                                      nvmlDeviceGetVbiosVersion, ...Serial,
//                                      ...BoardPartNumber (a text only, no time; too
//                                      small a buffer answers 7)
//
// nvmlDeviceGetFieldValues answers 0 (unless a fails line for the call says
// otherwise) and gives each entry its own status: the key's (3 without lines),
// 2 for a field the stand-in does not know; value types 1 (field 82) and 3.
// nvmlDeviceGetMemoryInfo_v2 gives the memory line's figures (reserved 0;
// 25 for a wrong version). The system's figures, with their defaults:
//
//   driver-version "text"              nvmlSystemGetDriverVersion ("535.261.03")
//   nvml-version "text"                nvmlSystemGetNVMLVersion ("12.535.261.03")
//   cuda-version N                     nvmlSystemGetCudaDriverVersion_v2 (12020)
//   fails driver-version|nvml-version|cuda-version STATUS, fails CALL STATUS
//
// MIG and GPM, on a device whose mig-mode is 1 (timed lines; FROM TO as above):
//
//   device I mig SLOT GI CI GSLICES CSLICES MIB FROM TO
//                                      a MIG device in slot SLOT (0 to 63) during
//                                      [FROM, TO): GPU instance GI, compute instance CI,
//                                      GSLICES and CSLICES slices, MIB MiB of memory (its
//                                      attributes); UUID "MIG-IIIIIIII-GGGG-CCCC-SSSS-NNNN
//                                      NNNNNNNN", I, GI, CI, SLOT and the line's number N
//                                      among the device's mig lines in decimal, zero-padded
//   device I mig-process SLOT PID FROM TO [USED]  PID in the compute list of the MIG
//                                      device in SLOT during [FROM, TO), holding USED bytes
//   device I gpm-support FLAG          nvmlGpmQueryDeviceSupport answers 0 with
//                                      isSupportedDevice FLAG (without the line: 3)
//   device I gpm GI FROM TO SM         GPU instance GI's SMs are SM % active during
//                                      [FROM, TO) (GPM's SM_UTIL; 0 elsewhere)
//
// nvmlDeviceGetMaxMigDeviceCount answers one past the highest SLOT while
// mig-mode is 1, else 0; nvmlDeviceGetMigDeviceHandleByIndex K the MIG device
// in slot K now, else 6. On a MIG handle: nvmlDeviceGetUUID, ...GpuInstanceId,
// ...ComputeInstanceId, ...Attributes_v2 (the line's slices and MiB, other
// fields 0), nvmlDeviceGetMemoryInfo (total MIB MiB, used the sum of its
// processes' USED, free the rest), the compute list (its mig-process lines),
// the graphics list (empty); once the device is gone from its slot, its
// handle answers 2. nvmlGpmSampleAlloc and ...Free make and free a sample;
// nvmlGpmMigSampleGet D GI takes one now; nvmlGpmMetricsGet gives metric 2
// (SM_UTIL) as the mean of GI's gpm lines over the time between sample1 and
// sample2 (per metric 3 for any other metric, 2 for samples of different GPU
// instances or no time between them). The call log gains "CALL I/SLOT" for
// calls on a MIG handle, "nvmlGpmMigSampleGet I GI".
//
// The other MIG and GPM calls answer 3. The event calls answer from xid
// lines, on the stand-in's clock (timeline or not):
//
//   device I xid AT CODE               the driver reports XID CODE on device I at AT ms:
//                                      an event set that registered I for XID errors at
//                                      or before AT hands it out at a wait at or after AT
//                                      (each once, in time order; a wait sleeps until the
//                                      next is due or its timeout, then answers 10); a set
//                                      that registered I later never sees it
//
// Every device supports single- and double-bit ECC, performance-state and
// XID events (0xF). The call log gains "CALL I" and each call's numbers (a
// text's LENGTH, an enum, a link or fan; nvmlDeviceGetFieldValues
// FIELD/SCOPE of each entry; nvmlDeviceGetRetiredPages_v2 CAUSE COUNT;
// nvmlDeviceRegisterEvents TYPES), and "CALL [LENGTH]" for the system's;
// "nvmlEventSetCreate" and "nvmlEventSetFree", but no line for a wait.
//
// Calls counted: with NVML_STANDIN_COUNTS set, the stand-in writes "CALL N",
// the number of calls of each function made so far, a line each, sorted by
// name, to that file at every nvmlShutdown and when it is unloaded (cheaper
// than the call log, for the bench).
//
// The 470 stand-in (r470.map; on Windows its own nvml.dll) is the same library
// without the functions NVIDIA's 470 library does not export. A scenario can
// also make any stand-in answer as that one does, for programs whose loader
// takes the stand-in from its one path:
//
//   driver-symbols 470|535             with 470, the functions of r470.map answer
//                                      13 (what a program's forwarder answers for a
//                                      function the library lacks) and are neither
//                                      logged nor counted (default 535)
//
// The truth a test compares with: the SM busy seconds of PID on device I
// over [A, B) ms are the sum over its busy lines of SM / 100 x the length of
// [FROM, TO) within [A, B), in seconds; as sampled, the sum over the sample
// times t (multiples of the period) in [A, B) that a busy line holds of
// SM / 100 x period. The other fields likewise.
#pragma once

#include "nvml.h"

#include <array>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

inline constexpr nvmlReturn_t kNotFound = 6;
inline constexpr nvmlReturn_t kDriverNotLoaded = 9;
inline constexpr nvmlReturn_t kGpuIsLost = 15;

// A time that never comes: TO given as "end".
inline constexpr std::uint64_t kEndOfTime = ~std::uint64_t{0};

// An entry of a running-process list during [from, to) ms.
struct TimedEntry {
    unsigned int pid = 0;
    std::uint64_t from = 0;
    std::uint64_t to = kEndOfTime;
    std::uint64_t used = 0;

    bool holds(std::uint64_t t) const { return from <= t && t < to; }
};

// The driver samples pid with these percentages at every multiple of the
// sample period in [from, to) ms.
struct BusyPhase {
    unsigned int pid = 0;
    std::uint64_t from = 0;
    std::uint64_t to = kEndOfTime;
    unsigned int sm = 0;
    unsigned int mem = 0;
    unsigned int enc = 0;
    unsigned int dec = 0;

    bool holds(std::uint64_t t) const { return from <= t && t < to; }
};

// The driver is gone during [from, to) ms; a session begun before to then
// answers after.
struct Outage {
    std::uint64_t from = 0;
    std::uint64_t to = kEndOfTime;
    nvmlReturn_t after = kDriverNotLoaded;
};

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
    std::vector<TimedEntry> timed;

    // The number of entries the call numbered callIndex (from 0), made at
    // nowMs, sees.
    unsigned int size(unsigned int callIndex, std::uint64_t nowMs) const;
    // Writes the first n entries that call sees.
    void copy(nvmlProcessInfo_v2_t* out, unsigned int n, unsigned int callIndex,
              std::uint64_t nowMs) const;
};

// How records are kept and answered (see above).
struct RecordModel {
    bool given = false;                        // a rows or records line is present
    bool average = false;                      // rows average (else newest)
    std::optional<std::uint64_t> irregularMin; // records irregular MIN MAX
    std::uint64_t irregularMax = 0;
};

// One line of a health key: a step (from == to, start == end) or a ramp.
struct HealthLine {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

// A health key's lines, the status a fails line gives it, and its text.
struct HealthKey {
    std::vector<HealthLine> lines;
    std::optional<nvmlReturn_t> fails;
    std::optional<std::string> text;
};

// Clock-event reasons in force during [from, to) ms.
struct ThrottlePhase {
    std::uint64_t from = 0;
    std::uint64_t to = kEndOfTime;
    std::uint64_t mask = 0;
};

// The health lines of a device, or of the system: keys as written ("fan 1",
// "nvlink 0 replay"), and the calls a fails line names.
struct HealthLines {
    std::map<std::string, HealthKey> keys;
    std::map<std::string, nvmlReturn_t> callFails;
    std::vector<ThrottlePhase> throttles;
};

// A MIG device in its slot during [from, to) ms.
struct StandInMig {
    unsigned int device = 0;
    unsigned int slot = 0;
    unsigned int gpuInstance = 0;
    unsigned int computeInstance = 0;
    unsigned int gpuSlices = 0;
    unsigned int computeSlices = 0;
    std::uint64_t mib = 0;
    std::uint64_t from = 0;
    std::uint64_t to = kEndOfTime;
    std::string uuid;

    bool holds(std::uint64_t t) const { return from <= t && t < to; }
};

// A process on the MIG device in a slot.
struct MigProcess {
    unsigned int slot = 0;
    TimedEntry entry;
};

// A GPU instance's SM activity in percent during [from, to) ms.
struct GpmPhase {
    unsigned int gpuInstance = 0;
    std::uint64_t from = 0;
    std::uint64_t to = kEndOfTime;
    unsigned int sm = 0;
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
    // The query without an array: its status (default 7) and count (default
    // the samples'); with an array: its status and count where the scenario
    // sets them, else it answers like a driver.
    std::optional<nvmlReturn_t> sizing;
    std::optional<unsigned int> sizingCount;
    std::optional<nvmlReturn_t> filling;
    std::optional<unsigned int> fillingCount;
    std::vector<SampleRun> samples;
    nvmlReturn_t uuid = 0;
    std::optional<std::string> uuidText; // without one in the scenario, parsing sets the default
    std::optional<nvmlReturn_t> utilization; // none: 0 and rates (or the timeline's)
    nvmlUtilization_t rates{0, 0};
    ProcessList compute;
    ProcessList graphics;
    std::vector<BusyPhase> busy;
    std::vector<BusyPhase> invisible;                             // pid 0
    std::array<std::optional<nvmlReturn_t>, 4> deviceSamples;     // types 1 to 4
    std::optional<std::pair<std::uint64_t, std::uint64_t>> power; // idle, peak W
    std::optional<nvmlReturn_t> energy;
    std::optional<std::uint64_t> energyReset; // ms
    struct EnergyDip {
        std::uint64_t from = 0;
        std::uint64_t to = 0;
        std::uint64_t millijoules = 0;
    };
    std::vector<EnergyDip> energyDips;
    std::uint64_t lostFrom = kEndOfTime;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> absent; // [from, to) ms
    HealthLines health;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> xids; // at ms, code; in time order
    std::vector<StandInMig> mig;
    std::vector<MigProcess> migProcesses;
    std::optional<unsigned int> gpmSupport;
    std::vector<GpmPhase> gpm;
    // Set by the parser: the samples and the rates come from the timeline.
    bool timedSamples = false;
    bool timedRates = false;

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
    bool timeline = false; // a timeline line is present
    std::uint64_t samplePeriod = 100;
    std::uint64_t clockOffset = 0;
    std::vector<Outage> outages;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> hangs;       // [from, to) ms
    std::optional<std::pair<std::uint64_t, std::uint64_t>> clockStep; // at, ms back
    RecordModel records;
    unsigned int deviceBuffer = 120;
    HealthLines system;               // driver-version, nvml-version, cuda-version
    unsigned int driverSymbols = 535; // driver-symbols

    // nvmlSystemGetProcessName's answer for pid, with its name.
    StandInProcess process(unsigned int pid) const;
};

// Reads the scenario at path. A missing path or file gives a machine without
// a driver (init answers 9); a malformed line is reported on standard error
// and makes init answer 999.
Scenario loadScenario(const char* path);
// The same from a stream; name is the path the messages give.
Scenario parseScenario(std::istream& in, const char* name);

// --- The timeline: what the driver answers at nowMs on the stand-in's clock. ---

// The samples nvmlDeviceGetProcessUtilization hands out from d's busy lines:
// of every PID, in the order of its first busy line, its newest sample taken
// at or before nowMs if that one's time stamp (epochAtZero + t x 1000 us)
// is above lastSeen.
std::vector<UtilizationSample> timedSamples(const Scenario& s, const StandInDevice& d,
                                            std::uint64_t nowMs, std::uint64_t epochAtZero,
                                            unsigned long long lastSeen);

// The records of pid from d's busy lines, oldest first, taken at or before
// nowMs: their time (ms) and percentages.
struct Record {
    std::uint64_t t = 0;
    std::array<std::uint32_t, 4> percent{}; // SM, MEM, ENC, DEC
};
std::vector<Record> recordsOf(const Scenario& s, const StandInDevice& d, unsigned int pid,
                              std::uint64_t nowMs);

// The device's samples of type (1 to 4) at or before nowMs with time stamps
// above lastSeen, oldest first, at most the device buffer's newest.
std::vector<nvmlSample_t> deviceSamples(const Scenario& s, const StandInDevice& d,
                                        unsigned int type, std::uint64_t nowMs,
                                        std::uint64_t epochAtZero, unsigned long long lastSeen);

// The energy counter at nowMs, millijoules.
std::uint64_t energyAt(const Scenario& s, const StandInDevice& d, std::uint64_t nowMs);

// nvmlDeviceGetUtilizationRates from d's busy lines.
nvmlUtilization_t timedRates(const Scenario& s, const StandInDevice& d, std::uint64_t nowMs);

// What an outage makes a call answer at nowMs, or 0: 9 during one; after one,
// its status for a call of a session begun before it ended (sessionBegan, the
// time of the session's nvmlInit_v2; none when no session is open).
nvmlReturn_t outageStatus(const Scenario& s, std::uint64_t nowMs,
                          std::optional<std::uint64_t> sessionBegan);

// How long a call made at nowMs waits for a hang to end, in ms (0 for none).
std::uint64_t hangWait(const Scenario& s, std::uint64_t nowMs);

// 15 for a call on d's handle at nowMs once d is lost or while it is absent,
// else 0.
nvmlReturn_t lostStatus(const StandInDevice& d, std::uint64_t nowMs);

// nvmlDeviceGetCount_v2's count at nowMs: the devices below the first absent one.
unsigned int presentCount(const Scenario& s, std::uint64_t nowMs);

// The epoch time stamp of 0 on the stand-in's clock as the system clock reads
// at t ms: lower by a clock step's length from its time on.
std::uint64_t epochAt(const Scenario& s, std::uint64_t epochAtZero, std::uint64_t t);

// --- MIG and GPM. ---

// The compute list of MIG device m at nowMs: its processes' entries.
std::vector<TimedEntry> migEntries(const StandInDevice& d, const StandInMig& m,
                                   std::uint64_t nowMs);

// The mean SM activity of d's GPU instance gi over [from, to) ms, percent.
double gpmActivity(const StandInDevice& d, unsigned int gi, std::uint64_t from, std::uint64_t to);

// --- Health: what a device's (or the system's) lines give at nowMs. ---

// The value of key at nowMs: none when the key has no line.
std::optional<std::uint64_t> healthValue(const HealthLines& h, const std::string& key,
                                         std::uint64_t nowMs);

// The status of call, which reads keys: a fails line of the call or of one
// of the keys (the first in that order), 3 when none of the keys has a line
// or a text, else 0.
nvmlReturn_t healthStatus(const HealthLines& h, const std::string& call,
                          const std::vector<std::string>& keys);

// clock-reasons at nowMs with the bits of the throttle phases in force; none
// without either.
std::optional<std::uint64_t> clockReasons(const HealthLines& h, std::uint64_t nowMs);

// The number of fans: one past the highest fan given, 0 for none.
unsigned int fanCount(const HealthLines& h);

// A distinct text for every status.
const char* standInErrorText(nvmlReturn_t status);

// The ID of the process this library is loaded in.
unsigned int selfProcessId();
