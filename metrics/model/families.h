// Every metric family korvane-metrics writes, declared once:
// X(id, name, type, unit, scale, labels, collector, call, help) for each, in
// the order the exposition writes them. The exposition takes its names, types
// and HELP texts from here, the health reads their calls' rows, the command
// line its collectors, and the docs' metric table is checked against it.
//
// labels: the label names in their order, space-separated; a trailing "?"
// marks one written only where its value is known. "@process_owners" and
// "@usage_owners" stand for the owner labels (owner_labels.h) as the
// per-process series and the usage counters write them (familyLabels). scale: how the figure
// NVML gives (or the program keeps) becomes the base unit. call: the NVML
// call that reads the family, empty for the program's own figures.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The enumerators are spelled as the type column of KORVANE_FAMILIES spells them, because the
// table pastes that word after MetricType::. Renaming one means changing the list as well.
// typeName gives the text for output.
enum class MetricType : std::uint8_t { gauge, counter };

// How a kept figure becomes its family's value: as it is, divided by 10^3
// (milli), 10^9 (nano) or 100 (percent), or multiplied by 10^6 (mega) or
// 1024 (kibi).
enum class Scale : std::uint8_t { one, milli, nano, percent, mega, kibi };

// The groups of families a user turns on or off; always is none of them.
// X(name, on by default, cost: NVML calls per GPU per poll).
#define KORVANE_COLLECTORS(X)                                                                      \
    X(processes, true, "3 (two process lists, the process samples)")                               \
    X(usage, true, "5 (4 sample types, the energy counter), long run only")                        \
    X(health, true, "16 and one per fan")                                                          \
    X(errors, true, "4, and 4 more where ECC is on")                                               \
    X(pcie, true, "4 (generation, width, replays, 1 field-value call)")                            \
    X(nvlink, true, "6 per link and 1 field-value call; none without NVLink")                      \
    X(events, true, "none per poll: a thread waits for events (long run, Linux)")                  \
    X(pcie_throughput, false, "2 calls of 20 ms each, on a thread of their own (long run)")

// Values follow the order of the list from 0, and three things rest on that: the row in
// kCollectorInfo, the bit in Collectors, and always coming last, so that its value is the number
// of real collectors. A new collector goes into the list, never after always.
enum class Collector : std::uint8_t {
// Takes all three columns because the list passes three, but uses just the name. The other two
// reach kCollectorInfo through a second macro over the same list, so the enum and the table cannot
// get out of step.
#define KORVANE_COLLECTOR_ID(name, on, cost) name,
    KORVANE_COLLECTORS(KORVANE_COLLECTOR_ID)
#undef KORVANE_COLLECTOR_ID
        always
};

// The list runs from processes = 0 to pcie_throughput = 7, so always and this count are 8. The
// count may not pass 32: Collectors shifts a 32-bit one by the enumerator's value, and a shift by
// 32 or more is undefined.
inline constexpr std::size_t kCollectors = static_cast<std::size_t>(Collector::always);

// One row of the collector table. The members are filled by position from KORVANE_COLLECTOR_INFO,
// so their order has to match the order in that macro. Swapping name and cost would still compile,
// as both are string views, and would mix up the texts.
struct CollectorInfo {
    // Made from the enumerator's own identifier by the # operator, so the text that collectorNamed
    // matches, exactly and with case, is the spelling in the list: "pcie_throughput" is found,
    // "PCIe_throughput" is not. Renaming an enumerator therefore changes the name a user has to
    // give.
    std::string_view name;
    // Read by the Collectors constructor. Changing it in the list changes what a
    // default-constructed set holds, and so which sets compare equal to the defaults.
    bool onByDefault;
    // Prose for people, with the count of calls at its start where there is one. It is not
    // computed from the calls themselves, so it has to be edited by hand when a collector gains or
    // loses a call.
    std::string_view cost;
};

// The outer pair of braces is for std::array and the inner pair for the array inside it; with
// braced rows both are needed. The size comes from the enum and the rows from the same list, so
// row i describes the collector with value i. There is no row for always, and code that indexes
// with a Collector has to rule it out first.
inline constexpr std::array<CollectorInfo, kCollectors> kCollectorInfo{{
#define KORVANE_COLLECTOR_INFO(name, on, cost) {#name, on, cost},
    KORVANE_COLLECTORS(KORVANE_COLLECTOR_INFO)
#undef KORVANE_COLLECTOR_INFO
}};

// The collector of that name; none for a name not among them.
std::optional<Collector> collectorNamed(std::string_view name);
// The collector's name as the list spells it, or an empty view for always, which has no row. The
// view points to a string literal, so it stays valid for the whole run. Since collectorNamed finds
// no collector for an empty name, always does not survive the round trip through its name.
std::string_view collectorName(Collector c);

// Which collectors are on, one bit each.
class Collectors {
  public:
    // The defaults.
    Collectors();
    // always is answered before the bits are looked at, so a caller can pass any family's
    // collector without treating the families that cannot be turned off as a special case. With
    // the defaults bits_ is 127 (bits 0 to 6): on(events) tests 64 and is true,
    // on(pcie_throughput) tests 128 and is false.
    bool on(Collector c) const {
        return c == Collector::always || (bits_ & (1U << static_cast<unsigned>(c))) != 0;
    }
    // Changes one collector's bit and leaves the others alone; setting the same state twice
    // changes nothing. A call with always is ignored, so it cannot be turned off and its bit stays
    // clear.
    void set(Collector c, bool on);

    // Compares bits_, the one member, so two sets are equal when the same collectors are on,
    // however they got there. This holds because set never stores a bit for always; with such a
    // bit, two sets that answer on() alike could compare unequal.
    bool operator==(const Collectors&) const = default;

  private:
    // Bit n belongs to the collector with value n; bits from kCollectors up stay 0. The zero here
    // is just the starting point for the constructor, which then turns on the defaults, so an
    // empty set takes a call of set(c, false) for each of them. The bits shift when the list is
    // reordered, so they mean nothing outside one build.
    std::uint32_t bits_ = 0;
};

// A row's position is its Family value and its index in kFamilies, so moving a row also moves it
// in the output. The type, scale and collector columns are bare enumerator names, and a misspelled
// one does not compile; the quoted columns get no such check. A counter's name has to end in
// "_total", which appendFamily relies on. Scales by example: power 250000 (milli) is 250 watts,
// utilization 87 (percent) is 0.87, a clock of 1980 (mega) is 1980000000 hertz, and 3 sent over
// NVLink (kibi) is 3072 bytes.
#define KORVANE_FAMILIES(X)                                                                        \
    X(up, "korvane_up", gauge, "", one, "", always, "", "1 when every GPU was collected, else 0.") \
    X(errorInfo, "korvane_error_info", gauge, "", one, "call error gpu", always, "",               \
      "An NVML call that failed, with NVML's text; gpu is empty for calls not of one device.")     \
    X(collectDuration, "korvane_collect_duration_seconds", gauge, "seconds", nano, "", always, "", \
      "How long collection took.")                                                                 \
    X(collectTimestamp, "korvane_collect_timestamp_seconds", gauge, "seconds", one, "", always,    \
      "", "When collection ran, in seconds since the epoch.")                                      \
    X(gpuInfo, "korvane_gpu_info", gauge, "", one,                                                 \
      "gpu uuid name pci_bus_id vbios_version serial board_part_number persistence_mode "          \
      "compute_mode ecc_mode mig_mode",                                                            \
      always, "nvmlDeviceGetName", "A GPU's identity; the value is 1.")                            \
    X(driverInfo, "korvane_driver_info", gauge, "", one,                                           \
      "driver_version cuda_version nvml_version", always, "nvmlSystemGetDriverVersion",            \
      "The NVIDIA driver's, CUDA driver's and NVML's versions; the value is 1.")                   \
    X(memoryTotal, "korvane_gpu_memory_total_bytes", gauge, "bytes", one, "gpu uuid", always,      \
      "nvmlDeviceGetMemoryInfo", "The GPU's memory.")                                              \
    X(memoryFree, "korvane_gpu_memory_free_bytes", gauge, "bytes", one, "gpu uuid", always,        \
      "nvmlDeviceGetMemoryInfo", "The GPU's free memory.")                                         \
    X(memoryUsed, "korvane_gpu_memory_used_bytes", gauge, "bytes", one, "gpu uuid", always,        \
      "nvmlDeviceGetMemoryInfo", "The GPU's used memory.")                                         \
    X(utilization, "korvane_gpu_utilization_ratio", gauge, "ratio", percent, "gpu uuid", always,   \
      "nvmlDeviceGetUtilizationRates",                                                             \
      "Share of the last sample period in which at least one kernel was running on the GPU (not "  \
      "SM occupancy).")                                                                            \
    X(memoryUtilization, "korvane_gpu_memory_utilization_ratio", gauge, "ratio", percent,          \
      "gpu uuid", always, "nvmlDeviceGetUtilizationRates",                                         \
      "Share of the last sample period in which the GPU's memory was read or written.")            \
    X(processCount, "korvane_gpu_processes", gauge, "", one, "gpu uuid", processes,                \
      "nvmlDeviceGetComputeRunningProcesses_v2", "How many processes are listed for the GPU.")     \
    X(temperature, "korvane_gpu_temperature_celsius", gauge, "celsius", one, "gpu uuid", health,   \
      "nvmlDeviceGetTemperature", "The GPU's temperature.")                                        \
    X(memoryTemperature, "korvane_gpu_memory_temperature_celsius", gauge, "celsius", one,          \
      "gpu uuid", health, "nvmlDeviceGetFieldValues",                                              \
      "The temperature of the GPU's memory, where the GPU has a sensor for it.")                   \
    X(temperatureThreshold, "korvane_gpu_temperature_threshold_celsius", gauge, "celsius", one,    \
      "gpu uuid threshold", health, "nvmlDeviceGetTemperatureThreshold",                           \
      "The temperatures at which the GPU slows down, shuts down, and above which its clocks or "   \
      "its memory's may drop (gpu_max, memory_max).")                                              \
    X(power, "korvane_gpu_power_watts", gauge, "watts", milli, "gpu uuid", health,                 \
      "nvmlDeviceGetPowerUsage",                                                                   \
      "The GPU's power draw (a one-second average on Ampere and later, except GA100).")            \
    X(powerLimit, "korvane_gpu_power_limit_watts", gauge, "watts", milli, "gpu uuid", health,      \
      "nvmlDeviceGetEnforcedPowerLimit", "The power limit the driver enforces.")                   \
    X(powerLimitMin, "korvane_gpu_power_limit_min_watts", gauge, "watts", milli, "gpu uuid",       \
      health, "nvmlDeviceGetPowerManagementLimitConstraints",                                      \
      "The least power limit that can be set.")                                                    \
    X(powerLimitMax, "korvane_gpu_power_limit_max_watts", gauge, "watts", milli, "gpu uuid",       \
      health, "nvmlDeviceGetPowerManagementLimitConstraints",                                      \
      "The greatest power limit that can be set.")                                                 \
    X(clock, "korvane_gpu_clock_hertz", gauge, "hertz", mega, "gpu uuid clock", health,            \
      "nvmlDeviceGetClockInfo", "The clock's current frequency.")                                  \
    X(clockMax, "korvane_gpu_clock_max_hertz", gauge, "hertz", mega, "gpu uuid clock", health,     \
      "nvmlDeviceGetMaxClockInfo", "The clock's greatest frequency.")                              \
    X(fanSpeed, "korvane_gpu_fan_speed_ratio", gauge, "ratio", percent, "gpu uuid fan", health,    \
      "nvmlDeviceGetFanSpeed_v2",                                                                  \
      "The fan's intended speed, as a share of its greatest (may pass 1).")                        \
    X(performanceState, "korvane_gpu_performance_state", gauge, "", one, "gpu uuid", health,       \
      "nvmlDeviceGetPerformanceState",                                                             \
      "The GPU's performance state, 0 (most performance) to 15 (least).")                          \
    X(clockEvent, "korvane_gpu_clock_event_active", gauge, "", one, "gpu uuid reason", health,     \
      "nvmlDeviceGetCurrentClocksEventReasons",                                                    \
      "1 while the reason holds the GPU's clocks down (throttling), else 0.")                      \
    X(violation, "korvane_gpu_violation_seconds_total", counter, "seconds", nano,                  \
      "gpu uuid reason", health, "nvmlDeviceGetViolationStatus",                                   \
      "Time the GPU's clocks were held below what was asked, by reason.")                          \
    X(ecc, "korvane_gpu_ecc_errors_total", counter, "", one, "gpu uuid error counter", errors,     \
      "nvmlDeviceGetTotalEccErrors",                                                               \
      "ECC memory errors: volatile since the driver loaded, aggregate over the board's life.")     \
    X(retiredPages, "korvane_gpu_retired_pages", gauge, "", one, "gpu uuid cause", errors,         \
      "nvmlDeviceGetRetiredPages_v2", "Memory pages retired, by cause.")                           \
    X(retiredPagesPending, "korvane_gpu_retired_pages_pending", gauge, "", one, "gpu uuid",        \
      errors, "nvmlDeviceGetRetiredPagesPendingStatus",                                            \
      "1 while a page waits to be retired at the next driver reload, else 0.")                     \
    X(remappedRows, "korvane_gpu_remapped_rows", gauge, "", one, "gpu uuid kind", errors,          \
      "nvmlDeviceGetRemappedRows", "Memory rows remapped, by the kind of error.")                  \
    X(remappedRowsPending, "korvane_gpu_remapped_rows_pending", gauge, "", one, "gpu uuid",        \
      errors, "nvmlDeviceGetRemappedRows", "1 while a row remap waits for a GPU reset, else 0.")   \
    X(remappedRowsFailed, "korvane_gpu_remapped_rows_failed", gauge, "", one, "gpu uuid", errors,  \
      "nvmlDeviceGetRemappedRows", "1 once a row remap failed, else 0.")                           \
    X(pcieGeneration, "korvane_gpu_pcie_link_generation", gauge, "", one, "gpu uuid", pcie,        \
      "nvmlDeviceGetCurrPcieLinkGeneration", "The PCIe link's current generation.")                \
    X(pcieWidth, "korvane_gpu_pcie_link_width", gauge, "", one, "gpu uuid", pcie,                  \
      "nvmlDeviceGetCurrPcieLinkWidth", "The PCIe link's current width, in lanes.")                \
    X(pcieMaxGeneration, "korvane_gpu_pcie_link_max_generation", gauge, "", one, "gpu uuid", pcie, \
      "nvmlDeviceGetMaxPcieLinkGeneration",                                                        \
      "The greatest PCIe generation the GPU and its slot allow.")                                  \
    X(pcieMaxWidth, "korvane_gpu_pcie_link_max_width", gauge, "", one, "gpu uuid", pcie,           \
      "nvmlDeviceGetMaxPcieLinkWidth", "The greatest PCIe width the GPU and its slot allow.")      \
    X(pcieReplays, "korvane_gpu_pcie_replays_total", counter, "", one, "gpu uuid", pcie,           \
      "nvmlDeviceGetPcieReplayCounter", "PCIe packets sent again.")                                \
    X(pcieSent, "korvane_gpu_pcie_sent_bytes_total", counter, "bytes", one, "gpu uuid", pcie,      \
      "nvmlDeviceGetFieldValues", "Bytes the GPU sent over PCIe (the driver's counter may wrap).") \
    X(pcieReceived, "korvane_gpu_pcie_received_bytes_total", counter, "bytes", one, "gpu uuid",    \
      pcie, "nvmlDeviceGetFieldValues",                                                            \
      "Bytes the GPU received over PCIe (the driver's counter may wrap).")                         \
    X(pcieThroughput, "korvane_gpu_pcie_throughput_bytes_per_second", gauge, "bytes", kibi,        \
      "gpu uuid direction", pcie_throughput, "nvmlDeviceGetPcieThroughput",                        \
      "PCIe traffic over the driver's last 20 ms window.")                                         \
    X(nvlinkUp, "korvane_gpu_nvlink_up", gauge, "", one, "gpu uuid link", nvlink,                  \
      "nvmlDeviceGetNvLinkState", "1 while the NVLink link is active, else 0.")                    \
    X(nvlinkErrors, "korvane_gpu_nvlink_errors_total", counter, "", one, "gpu uuid link error",    \
      nvlink, "nvmlDeviceGetNvLinkErrorCounter", "Errors the NVLink link counted, by kind.")       \
    X(nvlinkSent, "korvane_gpu_nvlink_sent_bytes_total", counter, "bytes", kibi, "gpu uuid link",  \
      nvlink, "nvmlDeviceGetFieldValues", "Data bytes the GPU sent over the NVLink link.")         \
    X(nvlinkReceived, "korvane_gpu_nvlink_received_bytes_total", counter, "bytes", kibi,           \
      "gpu uuid link", nvlink, "nvmlDeviceGetFieldValues",                                         \
      "Data bytes the GPU received over the NVLink link.")                                         \
    X(xidErrors, "korvane_gpu_xid_errors_total", counter, "", one, "gpu uuid xid", events,         \
      "nvmlEventSetWait_v2",                                                                       \
      "XID errors the driver reported for the GPU, by code, since the exporter started (a code "   \
      "is first published at 0).")                                                                 \
    X(processInfo, "korvane_process_info", gauge, "", one,                                         \
      "gpu uuid pid @process_owners "                                                              \
      "name",                                                                                      \
      processes, "nvmlSystemGetProcessName", "A process on a GPU, with its name; the value is 1.") \
    X(processMemory, "korvane_process_memory_used_bytes", gauge, "bytes", one,                     \
      "gpu uuid pid @process_owners", processes, "nvmlDeviceGetComputeRunningProcesses_v2",        \
      "Memory the process holds on the GPU.")                                                      \
    X(processMemoryShared, "korvane_process_memory_shared_bytes", gauge, "bytes", one,             \
      "gpu uuid pid @process_owners", processes, "",                                               \
      "System memory the GPU maps for the process, from the system's counters (Windows).")         \
    X(processSm, "korvane_process_sm_utilization_ratio", gauge, "ratio", percent,                  \
      "gpu uuid pid @process_owners", processes, "nvmlDeviceGetProcessUtilization",                \
      "Share of the sample period in which at least one kernel of the process was running on "     \
      "the GPU (not SM occupancy), from its newest sample.")                                       \
    X(processMemoryUtilization, "korvane_process_memory_utilization_ratio", gauge, "ratio",        \
      percent, "gpu uuid pid @process_owners", processes, "nvmlDeviceGetProcessUtilization",       \
      "Share of the sample period in which the GPU's memory was read or written for the "          \
      "process, from its newest sample.")                                                          \
    X(processEncoder, "korvane_process_encoder_utilization_ratio", gauge, "ratio", percent,        \
      "gpu uuid pid @process_owners", processes, "nvmlDeviceGetProcessUtilization",                \
      "Share of the sample period in which the GPU's encoder worked for the process, from its "    \
      "newest sample.")                                                                            \
    X(processDecoder, "korvane_process_decoder_utilization_ratio", gauge, "ratio", percent,        \
      "gpu uuid pid @process_owners", processes, "nvmlDeviceGetProcessUtilization",                \
      "Share of the sample period in which the GPU's decoder worked for the process, from its "    \
      "newest sample.")                                                                            \
    X(allocationInfo, "korvane_gpu_allocation_info", gauge, "", one,                               \
      "gpu uuid mig_uuid? namespace pod container", always, "",                                    \
      "A GPU or MIG slice that a container holds, as the kubelet's pod-resources API says; "       \
      "always 1.")                                                                                 \
    X(allocatableInfo, "korvane_gpu_allocatable_info", gauge, "", one, "gpu uuid mig_uuid?",       \
      always, "", "A GPU or MIG slice that the kubelet can allocate to containers; always 1.")     \
    X(gpuSmBusy, "korvane_gpu_sm_busy_seconds_total", counter, "seconds", one, "gpu uuid", usage,  \
      "nvmlDeviceGetSamples",                                                                      \
      "Time one or more kernels ran on the GPU, from the GPU's own utilization samples: each "     \
      "sample times the time since the one before.")                                               \
    X(gpuMemoryBusy, "korvane_gpu_memory_busy_seconds_total", counter, "seconds", one, "gpu uuid", \
      usage, "nvmlDeviceGetSamples",                                                               \
      "Time the GPU's memory was read or written, from the GPU's own samples.")                    \
    X(gpuEncoderBusy, "korvane_gpu_encoder_busy_seconds_total", counter, "seconds", one,           \
      "gpu uuid", usage, "nvmlDeviceGetSamples",                                                   \
      "Time the GPU's video encoder worked, from the GPU's own samples.")                          \
    X(gpuDecoderBusy, "korvane_gpu_decoder_busy_seconds_total", counter, "seconds", one,           \
      "gpu uuid", usage, "nvmlDeviceGetSamples",                                                   \
      "Time the GPU's video decoder worked, from the GPU's own samples.")                          \
    X(gpuEnergy, "korvane_gpu_energy_joules_total", counter, "joules", milli, "gpu uuid", usage,   \
      "nvmlDeviceGetTotalEnergyConsumption",                                                       \
      "Energy the GPU used since it was first read, from its energy counter (a driver reload "     \
      "that resets the counter does not make this go down).")                                      \
    X(usageSmBusy, "korvane_usage_sm_busy_seconds_total", counter, "seconds", one,                 \
      "gpu uuid @usage_owners", usage, "",                                                         \
      "Time the owner's processes kept the GPU busy: each row of a process claims its share of "   \
      "the time since its previous row, and the owners of a GPU together get at most the GPU's "   \
      "own busy time over the same time.")                                                         \
    X(usageMemoryBusy, "korvane_usage_memory_busy_seconds_total", counter, "seconds", one,         \
      "gpu uuid @usage_owners", usage, "",                                                         \
      "Time the GPU's memory was read or written for the owner's processes, from their rows, "     \
      "bounded by the GPU's own, as for SM busy time.")                                            \
    X(usageEncoderBusy, "korvane_usage_encoder_busy_seconds_total", counter, "seconds", one,       \
      "gpu uuid @usage_owners", usage, "",                                                         \
      "Time the GPU's video encoder worked for the owner's processes, from their samples.")        \
    X(usageDecoderBusy, "korvane_usage_decoder_busy_seconds_total", counter, "seconds", one,       \
      "gpu uuid @usage_owners", usage, "",                                                         \
      "Time the GPU's video decoder worked for the owner's processes, from their samples.")        \
    X(usageMemoryUsed, "korvane_usage_memory_used_byte_seconds_total", counter, "byte_seconds",    \
      one, "gpu uuid @usage_owners", usage, "",                                                    \
      "GPU memory the owner's processes held, integrated over time (byte-seconds).")               \
    X(usageEnergy, "korvane_usage_energy_joules_total", counter, "joules", milli,                  \
      "gpu uuid @usage_owners", usage, "",                                                         \
      "The GPU's energy charged to the owner: each poll's energy times the owner's share of the "  \
      "GPU's busy time in it (idle power inside a busy time included; the energy of idle time "    \
      "stays with the GPU).")                                                                      \
    X(usageProcesses, "korvane_usage_processes_total", counter, "", one, "gpu uuid @usage_owners", \
      usage, "", "Processes first seen on the GPU under this owner.")                              \
    X(migMemoryTotal, "korvane_mig_memory_total_bytes", gauge, "bytes", one,                       \
      "gpu uuid mig_uuid gpu_instance compute_instance mig_profile", always,                       \
      "nvmlDeviceGetMemoryInfo", "The MIG device's memory.")                                       \
    X(migMemoryFree, "korvane_mig_memory_free_bytes", gauge, "bytes", one,                         \
      "gpu uuid mig_uuid gpu_instance compute_instance mig_profile", always,                       \
      "nvmlDeviceGetMemoryInfo", "The MIG device's free memory.")                                  \
    X(migMemoryUsed, "korvane_mig_memory_used_bytes", gauge, "bytes", one,                         \
      "gpu uuid mig_uuid gpu_instance compute_instance mig_profile", always,                       \
      "nvmlDeviceGetMemoryInfo", "The MIG device's used memory.")                                  \
    X(migProcessMemory, "korvane_mig_process_memory_used_bytes", gauge, "bytes", one,              \
      "gpu uuid mig_uuid gpu_instance compute_instance mig_profile pid @process_owners",           \
      processes, "nvmlDeviceGetComputeRunningProcesses_v2",                                        \
      "Memory the process holds on the MIG device.")                                               \
    X(migUsageSmBusy, "korvane_mig_usage_sm_busy_seconds_total", counter, "seconds", one,          \
      "gpu uuid mig_uuid gpu_instance compute_instance mig_profile @usage_owners", usage,          \
      "nvmlGpmMetricsGet",                                                                         \
      "Time the owner's processes kept the MIG device's SMs busy: the device's SM activity "       \
      "(GPM) shared among its processes, at most the device's own; only where GPM is supported.")  \
    X(migUsageMemoryUsed, "korvane_mig_usage_memory_used_byte_seconds_total", counter,             \
      "byte_seconds", one,                                                                         \
      "gpu uuid mig_uuid gpu_instance compute_instance mig_profile @usage_owners", usage, "",      \
      "Memory the owner's processes held on the MIG device, integrated over time "                 \
      "(byte-seconds).")

// Names a row of kFamilies by its position, so a caller can ask for a family without searching by
// name. Unlike Collector it has no closing enumerator, and the count comes from kFamilyCount. The
// 8-bit type has room for 256 families; one more would fail to compile.
enum class Family : std::uint8_t {
// Keeps the id and drops the other eight columns. The id exists just here, as FamilyInfo does not
// store it, so a family can be renamed in the output without touching the code that refers to it.
// A new column in the list has to be added to this macro and to KORVANE_FAMILY_INFO alike.
#define KORVANE_FAMILY_ID(id, name, type, unit, scale, labels, collector, call, help) id,
    // Expands to up = 0, errorInfo = 1, collectDuration = 2 and so on down the list. The comma
    // after the last one is allowed in an enum.
    KORVANE_FAMILIES(KORVANE_FAMILY_ID)
#undef KORVANE_FAMILY_ID
};

// The columns of one family apart from its id. KORVANE_FAMILY_INFO fills the members by position,
// so a new or moved member needs the same change there. Five of them are string views, and two of
// those swapped would compile and put, say, the unit where the call belongs.
struct FamilyInfo {
    // The full name with its unit and, for a counter, "_total". That is the form appendFamily and
    // appendCreated take; they leave the suffix out themselves where OpenMetrics wants that, so a
    // caller should not strip it first.
    std::string_view name;
    // Decides more than the TYPE line: in OpenMetrics a counter's samples are each followed by a
    // "_created" one, so changing a family's type also changes which samples it needs.
    MetricType type;
    // The base unit the value has after scaling, not the unit of the kept figure: power is kept in
    // thousandths and says "watts" here. Empty for plain counts, flags and info families. It need
    // not be the end of the name: pcieThroughput has "bytes", while its name ends in
    // "_bytes_per_second".
    std::string_view unit;
    // Must fit the unit in which the figure is kept; the compiler cannot tell when it doesn't. Two
    // families with the same unit may differ here: pcieSent is kept in bytes (one), nvlinkSent in
    // units of 1024 bytes (kibi), and both are written in bytes.
    Scale scale;
    // The raw column, which may still hold "@process_owners" or "@usage_owners" and words ending
    // in "?". Code that needs the actual names should call familyLabels, which replaces the two
    // placeholders but keeps the "?" marks. Empty for a family without labels, such as up, for
    // which familyLabels returns an empty list.
    std::string_view labels;
    // The switch that governs the family. For always, Collectors::on is true whatever the user
    // chose, so the member can be passed to it unchecked.
    Collector collector;
    // Not a key: several families can share a call, as memoryTotal, memoryFree and memoryUsed
    // share nvmlDeviceGetMemoryInfo, so a search by call may match more than one row. Empty does
    // not mean always on either: usageProcesses has no call and still belongs to the usage
    // collector.
    std::string_view call;
    // Long texts are split over several literals in the list, which the compiler joins with
    // nothing between them. The space at a break has to stand inside one of the two: "on the GPU
    // (not " and "SM occupancy)." rely on the one after "not".
    std::string_view help;
};

// Indexed by Family, which is generated from the same list and so has the same order. The array
// takes its size from its rows, and a new family needs no count to be changed. MetricType::,
// Scale:: and Collector:: are added here, which is why the list can use the bare words. Being
// inline, it is one object for the whole program, so an entry has the same address wherever it is
// asked for.
inline constexpr FamilyInfo kFamilies[] = {
#define KORVANE_FAMILY_INFO(id, name, type, unit, scale, labels, collector, call, help)            \
    {name, MetricType::type, unit, Scale::scale, labels, Collector::collector, call, help},
    KORVANE_FAMILIES(KORVANE_FAMILY_INFO)
#undef KORVANE_FAMILY_INFO
};

// One more than the last Family's value. A loop over all families runs an index from 0 to below
// this and casts it to Family, which visits them in exposition order.
inline constexpr std::size_t kFamilyCount = std::size(kFamilies);

// Does no range check: an enumerator of Family is in range by construction, but a number cast to
// Family must be below kFamilyCount first. The reference is to a constant that lives as long as
// the program, so it and the views in it can be kept.
constexpr const FamilyInfo& familyInfo(Family f) {
    // For example, Family::collectDuration is 2 and gives the third row, whose scale is nano: a
    // kept figure of 1500000000 stands for 1.5 seconds.
    return kFamilies[static_cast<std::size_t>(f)];
}

// A family's label names in order, the owner labels spelled out; each
// ending in "?" when written only where its value is known.
std::vector<std::string> familyLabels(Family f);

// The word that the TYPE line of the Prometheus format uses. Whatever is not a counter is called a
// gauge, so a third MetricType would be written as "gauge", with no error from the compiler, until
// it got a branch of its own here.
constexpr std::string_view typeName(MetricType t) {
    return t == MetricType::counter ? "counter" : "gauge";
}

// Indexes written as label values (fans, links, ...) below this many have a
// text of their own that lives as long as the program.
inline constexpr unsigned int kIndexTexts = 64;
// index's decimal text; empty from kIndexTexts on.
std::string_view indexText(unsigned int index);
