/*
 * Polls one GPU's health figures through NVML and turns the answers into samples labelled by
 * family. On a session's first poll, read() gathers the identity facts and the unchanging samples
 * into the HealthSession. Later polls copy those and add what the enabled collectors read fresh.
 * Single calls go through ask() and batched field values through readFields(); both consult and
 * extend the sorted list s.refused, so a read the device lacks costs no further NVML call in that
 * session. The first pass also sets eccOn, fans and clockEventsSupported, which steer the later
 * reads, so it has to run before them.
 */
#include "health_reads.h"

#include "health.h"
#include "nvml_text.h"
#include "text.h"

#include <algorithm>
#include <array>

namespace {

// The reads a session remembers, each key its read and an index (a fan, a
// link, a threshold, a field and scope) below it.
enum class Read : std::uint32_t {
    // Numbering starts at 1 and the value fills the top byte of a key. The keys live in the
    // session's memory alone, so reordering the names changes just the order of the refused list.
    temperature = 1,
    threshold,
    powerConstraints,
    clock,
    clockMax,
    fanCount,
    fanSpeed,
    fanSpeedOnly,
    performanceState,
    eventsSupported,
    throttleSupported,
    events,
    throttle,
    violation,
    eccMode,
    ecc,
    retiredPages,
    retiredPending,
    remappedRows,
    throughput,
    nvlinkState,
    nvlinkErrors,
    field,
    vbios,
    serial,
    partNumber,
    persistence,
    computeMode,
    migMode,
    simple, // a row of kSimpleReads, by its family
};

constexpr std::uint32_t key(Read r, std::uint32_t index = 0) {
    // The read sits in the top 8 bits and the index in the low 24. For example, threshold (2) with
    // index 3 gives 0x02000003. An index above 0xFFFFFF is cut, which could make two reads share a
    // key.
    return (static_cast<std::uint32_t>(r) << 24) | (index & 0xFFFFFF);
}

// Kept apart from the other "not here" statuses because it means that just for reads that name an
// index; see notHere().
constexpr nvmlReturn_t kInvalidArgument = 2;

// NVML's enum values the reads pass.
constexpr std::uint32_t kTemperatureGpu = 0;
// Pairs the number passed to NVML with the label its sample carries. The tables are walked in
// order, so their order is also the order of the samples.
struct Named {
    std::uint32_t value;
    std::string_view name;
};
constexpr std::array<Named, 4> kThresholds{
    {{1, "slowdown"}, {0, "shutdown"}, {3, "gpu_max"}, {2, "memory_max"}}};
constexpr std::array<Named, 4> kClocks{{{0, "graphics"}, {1, "sm"}, {2, "memory"}, {3, "video"}}};
constexpr std::array<Named, 6> kViolations{{{0, "power"},
                                            {1, "thermal"},
                                            {2, "sync_boost"},
                                            {3, "board_limit"},
                                            {4, "low_utilization"},
                                            {5, "reliability"}}};
// The values also form part of the refused key in readNvLink(), which leaves room for 0 to 7 per
// link.
constexpr std::array<Named, 5> kNvLinkErrors{
    {{0, "replay"}, {1, "recovery"}, {2, "crc_flit"}, {3, "crc_data"}, {4, "ecc_data"}}};
// Upper bound of the link walk. No link count is asked: a link the device lacks is refused on the
// first poll and skipped from then on.
constexpr unsigned int kMostLinks = 18;
constexpr unsigned int kMostFans = 16;
// The field ids go to NVML as fieldId and into the refused key shifted left by 8, within a 24-bit
// index. An id must therefore stay below 65536 and a scope below 256 for the keys to stay
// distinct.
constexpr std::uint32_t kFieldMemoryTemperature = 82;
constexpr std::uint32_t kFieldPcieSent = 197;
constexpr std::uint32_t kFieldPcieReceived = 198;
constexpr std::uint32_t kFieldNvLinkSent = 138;
constexpr std::uint32_t kFieldNvLinkReceived = 139;

// The families read by one call of (device, unsigned int*) that gives the
// figure itself, the call named in the family's row: adding one is a row
// here. once: read at a session's first poll only.
struct SimpleRead {
    // The family does three jobs: it labels the sample, it is the index of the refused key, and
    // through familyInfo() it gives the collector that switches the row on and the call name used
    // when recording a failure. Two rows of one family would share a refusal.
    Family family;
    nvmlReturn_t (*call)(nvmlDevice_t, unsigned int*);
    bool once;
};
constexpr SimpleRead kSimpleReads[] = {
    {Family::power, nvmlDeviceGetPowerUsage, false},
    {Family::powerLimit, nvmlDeviceGetEnforcedPowerLimit, false},
    {Family::pcieGeneration, nvmlDeviceGetCurrPcieLinkGeneration, false},
    {Family::pcieWidth, nvmlDeviceGetCurrPcieLinkWidth, false},
    {Family::pcieMaxGeneration, nvmlDeviceGetMaxPcieLinkGeneration, true},
    {Family::pcieMaxWidth, nvmlDeviceGetMaxPcieLinkWidth, true},
    {Family::pcieReplays, nvmlDeviceGetPcieReplayCounter, false},
};

// Tells a lasting refusal from a failure worth recording. Status 2 with indexed true counts as
// "the device has no such fan or link"; with indexed false the same status is a failure.
bool notHere(nvmlReturn_t status, bool indexed) {
    return status == NVML_ERROR_NOT_SUPPORTED || status == NVML_ERROR_NO_PERMISSION ||
           status == NVML_ERROR_FUNCTION_NOT_FOUND || (indexed && status == kInvalidArgument);
}

// A field value's figure as a whole number; none for a negative or unknown
// type.
std::optional<std::uint64_t> wholeOf(nvmlValueType_t type, const nvmlValue_t& value) {
    switch (type) {
    case NVML_VALUE_TYPE_DOUBLE:
        // The cast drops the fraction, so 2.9 gives 2. A NaN fails the comparison and gives none,
        // like a negative.
        return value.dVal >= 0
                   ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(value.dVal))
                   : std::nullopt;
    case NVML_VALUE_TYPE_UNSIGNED_INT:
        return value.uiVal;
    case NVML_VALUE_TYPE_UNSIGNED_LONG:
        // NVML's unsigned long member is as wide as the platform's: 4 bytes on Windows, 8 on
        // 64-bit Linux. The union member of the matching width is read, so no bytes beyond the
        // written ones are taken in.
        if constexpr (sizeof(unsigned long) == 4) {
            return value.uiVal;
        } else {
            return value.ullVal;
        }
    case NVML_VALUE_TYPE_UNSIGNED_LONG_LONG:
        return value.ullVal;
    case NVML_VALUE_TYPE_SIGNED_LONG_LONG:
        // The sign is checked before the conversion, since -1 would otherwise wrap to the largest
        // 64-bit number.
        return value.sllVal >= 0 ? std::optional<std::uint64_t>(value.sllVal) : std::nullopt;
    case NVML_VALUE_TYPE_SIGNED_INT:
        return value.siVal >= 0 ? std::optional<std::uint64_t>(value.siVal) : std::nullopt;
    default:
        return std::nullopt;
    }
}

template <std::size_t N> std::string textOf(const std::array<char, N>& buffer) {
    // The array's size goes along with its pointer, so the text is bounded by the buffer and not
    // by a terminator alone.
    std::string text;
    appendNvmlText(text, boundedText(buffer.data(), buffer.size()));
    return text;
}

} // namespace

template <typename Call>
bool HealthReads::ask(HealthSession& s, std::uint32_t k, const char* name, Call call,
                      bool indexed) {
    // The lower bound serves twice: it finds the key if it was refused before, and otherwise marks
    // where to insert it so that the list stays ascending. The call runs in between, so it must
    // not touch s.refused, or the iterator would dangle.
    const auto at = std::lower_bound(s.refused.begin(), s.refused.end(), k);
    if (at != s.refused.end() && *at == k) {
        return false;
    }
    const nvmlReturn_t status = call();
    if (status == NVML_SUCCESS) {
        return true;
    }
    if (notHere(status, indexed)) {
        s.refused.insert(at, k);
    } else {
        // The key is not remembered here, so a read made on each poll is tried again next time.
        // The caller sees false in both cases and adds no sample.
        reads_.fail(name, status, gpu_, false);
    }
    return false;
}

void HealthReads::readSimple(nvmlDevice_t d, HealthSession& s, bool once,
                             std::vector<HealthSample>& out) {
    for (const SimpleRead& r : kSimpleReads) {
        const FamilyInfo& info = familyInfo(r.family);
        // The table is walked twice on a first poll, once for each value of once, and each pass
        // takes just its own rows. A row whose collector is off makes no call.
        if (r.once != once || !on_.on(info.collector)) {
            continue;
        }
        // The value must outlive the lambda, which writes to it by reference while ask() runs.
        unsigned int value = 0;
        // The names are literals of the family table, which ends each.
        if (ask(s, key(Read::simple, static_cast<std::uint32_t>(r.family)), info.call.data(),
                [&] { return r.call(d, &value); })) {
            out.push_back({r.family, {}, value});
        }
    }
}

void HealthReads::read(nvmlDevice_t d, GpuMetrics& g, HealthSession& s) {
    // Kept for the failures that ask() and readFields() record, so it has to be set before the
    // first of them runs.
    gpu_ = g.index;
    if (!s.factsRead) {
        // Set before the reads, so this block runs once per session whatever they answer. A fact
        // whose call fails stays unset until a fresh session is used.
        s.factsRead = true;
        readFacts(d, s);
        readOnce(d, s);
    }
    g.facts = s.facts;
    std::vector<HealthSample>& out = g.health;
    // The assignment replaces whatever g.health held, so it must come before the reads that
    // append. The copy leaves s.once intact for the next poll.
    out = s.once;
    readSimple(d, s, false, out);
    if (on_.on(Collector::health)) {
        readHealth(d, s, out);
    }
    if (on_.on(Collector::errors)) {
        readErrors(d, s, out);
    }
    if (on_.on(Collector::pcie)) {
        readPcie(d, s, out);
    }
    if (on_.on(Collector::nvlink)) {
        readNvLink(d, s, out);
    }
    if (on_.on(Collector::pcie_throughput)) {
        readThroughput(d, s, out);
    }
}

// Runs whatever collectors are on. The facts are independent: one that cannot be read keeps its
// default and the next is still asked.
void HealthReads::readFacts(nvmlDevice_t d, HealthSession& s) {
    GpuFacts& f = s.facts;
    std::array<char, kVbiosVersionLength> vbios{};
    if (ask(s, key(Read::vbios), "nvmlDeviceGetVbiosVersion",
            [&] { return nvmlDeviceGetVbiosVersion(d, vbios.data(), kVbiosVersionLength); })) {
        f.vbiosVersion = textOf(vbios);
    }
    std::array<char, kSerialLength> serial{};
    if (ask(s, key(Read::serial), "nvmlDeviceGetSerial",
            [&] { return nvmlDeviceGetSerial(d, serial.data(), kSerialLength); })) {
        f.serial = textOf(serial);
    }
    std::array<char, kBoardPartNumberLength> part{};
    if (ask(s, key(Read::partNumber), "nvmlDeviceGetBoardPartNumber",
            [&] { return nvmlDeviceGetBoardPartNumber(d, part.data(), kBoardPartNumberLength); })) {
        f.boardPartNumber = textOf(part);
    }
    nvmlEnableState_t persistence = 0;
    if (ask(s, key(Read::persistence), "nvmlDeviceGetPersistenceMode",
            [&] { return nvmlDeviceGetPersistenceMode(d, &persistence); })) {
        f.persistenceMode = enableStateText(persistence);
    }
    nvmlComputeMode_t compute = 0;
    if (ask(s, key(Read::computeMode), "nvmlDeviceGetComputeMode",
            [&] { return nvmlDeviceGetComputeMode(d, &compute); })) {
        f.computeMode = computeModeText(compute);
    }
    nvmlEnableState_t ecc = 0;
    nvmlEnableState_t eccPending = 0;
    if (ask(s, key(Read::eccMode), "nvmlDeviceGetEccMode",
            [&] { return nvmlDeviceGetEccMode(d, &ecc, &eccPending); })) {
        f.eccMode = enableStateText(ecc);
        // Follows the current mode, not the pending one, which takes effect later. Where the mode
        // cannot be read it stays false, and readErrors() then asks for no ECC counters.
        s.eccOn = ecc == 1;
    }
    unsigned int mig = 0;
    unsigned int migPending = 0;
    if (ask(s, key(Read::migMode), "nvmlDeviceGetMigMode",
            [&] { return nvmlDeviceGetMigMode(d, &mig, &migPending); })) {
        f.migMode = enableStateText(mig);
    }
}

void HealthReads::readOnce(nvmlDevice_t d, HealthSession& s) {
    std::vector<HealthSample>& out = s.once;
    readSimple(d, s, true, out);
    // The simple rows check their own collectors, but everything below belongs to health. With
    // health off, fans and clockEventsSupported keep their zeros, and their user readHealth() is
    // not run either.
    if (!on_.on(Collector::health)) {
        return;
    }
    for (const Named& t : kThresholds) {
        unsigned int celsius = 0;
        // The threshold's value is in the key, so a device without, say, memory_max (2) loses that
        // one threshold while the other three are still read.
        if (ask(
                s, key(Read::threshold, t.value), "nvmlDeviceGetTemperatureThreshold",
                [&] { return nvmlDeviceGetTemperatureThreshold(d, t.value, &celsius); }, true)) {
            out.push_back({Family::temperatureThreshold, {t.name, {}}, celsius});
        }
    }
    unsigned int least = 0;
    unsigned int most = 0;
    if (ask(s, key(Read::powerConstraints), "nvmlDeviceGetPowerManagementLimitConstraints",
            [&] { return nvmlDeviceGetPowerManagementLimitConstraints(d, &least, &most); })) {
        // One call fills both limits, so the two samples appear together or not at all.
        out.push_back({Family::powerLimitMin, {}, least});
        out.push_back({Family::powerLimitMax, {}, most});
    }
    for (const Named& c : kClocks) {
        unsigned int mhz = 0;
        if (ask(
                s, key(Read::clockMax, c.value), "nvmlDeviceGetMaxClockInfo",
                [&] { return nvmlDeviceGetMaxClockInfo(d, c.value, &mhz); }, true)) {
            out.push_back({Family::clockMax, {c.name, {}}, mhz});
        }
    }
    // The fans: counted where the library can (R470's cannot), else fan 0
    // through the older call.
    unsigned int fans = 0;
    // A count of 20 is cut to 16. A count of 0, a refusal and a failure all end as 0, which sends
    // readHealth() to the call that takes no fan number.
    s.fans = ask(s, key(Read::fanCount), "nvmlDeviceGetNumFans",
                 [&] { return nvmlDeviceGetNumFans(d, &fans); })
                 ? std::min(fans, kMostFans)
                 : 0;
    std::uint64_t supported = 0;
    unsigned long long mask = 0;
    // The throttle call is the older name for the same query and runs when the first gives no
    // answer. The two have separate keys, so on a library without the newer name later sessions'
    // polls go straight to the older one once it is refused.
    if (ask(s, key(Read::eventsSupported), "nvmlDeviceGetSupportedClocksEventReasons",
            [&] { return nvmlDeviceGetSupportedClocksEventReasons(d, &mask); }) ||
        ask(s, key(Read::throttleSupported), "nvmlDeviceGetSupportedClocksThrottleReasons",
            [&] { return nvmlDeviceGetSupportedClocksThrottleReasons(d, &mask); })) {
        supported = mask;
    }
    s.clockEventsSupported = supported;
}

void HealthReads::readHealth(nvmlDevice_t d, HealthSession& s, std::vector<HealthSample>& out) {
    unsigned int celsius = 0;
    if (ask(s, key(Read::temperature), "nvmlDeviceGetTemperature",
            [&] { return nvmlDeviceGetTemperature(d, kTemperatureGpu, &celsius); })) {
        out.push_back({Family::temperature, {}, celsius});
    }
    // Memory temperature is a field value, not a call of its own. The braced list is a temporary
    // that lives until readFields() returns, which covers the pointers taken into it there.
    readFields(d, s, {{kFieldMemoryTemperature, 0, Family::memoryTemperature, {}}}, out);
    for (const Named& c : kClocks) {
        unsigned int mhz = 0;
        if (ask(
                s, key(Read::clock, c.value), "nvmlDeviceGetClockInfo",
                [&] { return nvmlDeviceGetClockInfo(d, c.value, &mhz); }, true)) {
            out.push_back({Family::clock, {c.name, {}}, mhz});
        }
    }
    // Fans are numbered from 0 and refused one by one. The branch without a count labels its
    // single figure as fan 0, so both ways give the same label for the first fan.
    if (s.fans > 0) {
        for (unsigned int fan = 0; fan < s.fans; ++fan) {
            unsigned int percent = 0;
            if (ask(
                    s, key(Read::fanSpeed, fan), "nvmlDeviceGetFanSpeed_v2",
                    [&] { return nvmlDeviceGetFanSpeed_v2(d, fan, &percent); }, true)) {
                out.push_back({Family::fanSpeed, {indexText(fan), {}}, percent});
            }
        }
    } else {
        unsigned int percent = 0;
        if (ask(s, key(Read::fanSpeedOnly), "nvmlDeviceGetFanSpeed",
                [&] { return nvmlDeviceGetFanSpeed(d, &percent); })) {
            out.push_back({Family::fanSpeed, {indexText(0), {}}, percent});
        }
    }
    nvmlPstates_t state = 0;
    if (ask(s, key(Read::performanceState), "nvmlDeviceGetPerformanceState",
            [&] { return nvmlDeviceGetPerformanceState(d, &state); })) {
        // performanceState() may give nothing for a state, in which case no sample is added
        // although the call succeeded.
        if (const std::optional<HealthSample> p = performanceState(state)) {
            out.push_back(*p);
        }
    }
    // A zero mask means that no reasons are supported or that the mask could not be read; without
    // it there is nothing to compare the active bits with, so the call is saved.
    if (s.clockEventsSupported != 0) {
        unsigned long long active = 0;
        if (ask(s, key(Read::events), "nvmlDeviceGetCurrentClocksEventReasons",
                [&] { return nvmlDeviceGetCurrentClocksEventReasons(d, &active); }) ||
            ask(s, key(Read::throttle), "nvmlDeviceGetCurrentClocksThrottleReasons",
                [&] { return nvmlDeviceGetCurrentClocksThrottleReasons(d, &active); })) {
            appendClockEvents(out, active, s.clockEventsSupported);
        }
    }
    // The violation time is passed on as NVML gives it, with no difference taken from the previous
    // poll.
    for (const Named& v : kViolations) {
        nvmlViolationTime_t time{};
        if (ask(
                s, key(Read::violation, v.value), "nvmlDeviceGetViolationStatus",
                [&] { return nvmlDeviceGetViolationStatus(d, v.value, &time); }, true)) {
            out.push_back({Family::violation, {v.name, {}}, time.violationTime});
        }
    }
}

void HealthReads::readErrors(nvmlDevice_t d, HealthSession& s, std::vector<HealthSample>& out) {
    if (s.eccOn) {
        constexpr std::array<Named, 2> kErrors{{{0, "corrected"}, {1, "uncorrected"}}};
        constexpr std::array<Named, 2> kCounters{{{0, "volatile"}, {1, "aggregate"}}};
        for (const Named& e : kErrors) {
            for (const Named& c : kCounters) {
                unsigned long long count = 0;
                // The four combinations get the keys 0 to 3: uncorrected (1) and aggregate (1)
                // give 1 * 2 + 1 = 3. One refused combination leaves the others in use.
                if (ask(s, key(Read::ecc, e.value * 2 + c.value), "nvmlDeviceGetTotalEccErrors",
                        [&] { return nvmlDeviceGetTotalEccErrors(d, e.value, c.value, &count); })) {
                    out.push_back({Family::ecc, {e.name, c.name}, count});
                }
            }
        }
    }
    constexpr std::array<Named, 2> kCauses{{{0, "single_bit"}, {1, "double_bit"}}};
    for (const Named& c : kCauses) {
        // Asked with no room: the count alone comes back (with "insufficient
        // size" when there are pages).
        unsigned int pages = 0;
        // The lambda turns "insufficient size" into success, because ask() would otherwise record
        // a failure for a GPU that has retired pages. With none, the call succeeds outright and
        // the count is 0.
        nvmlReturn_t status = NVML_SUCCESS;
        if (ask(s, key(Read::retiredPages, c.value), "nvmlDeviceGetRetiredPages_v2", [&] {
                status = nvmlDeviceGetRetiredPages_v2(d, c.value, &pages, nullptr, nullptr);
                return status == NVML_ERROR_INSUFFICIENT_SIZE ? NVML_SUCCESS : status;
            })) {
            out.push_back({Family::retiredPages, {c.name, {}}, pages});
        }
    }
    nvmlEnableState_t pending = 0;
    if (ask(s, key(Read::retiredPending), "nvmlDeviceGetRetiredPagesPendingStatus",
            [&] { return nvmlDeviceGetRetiredPagesPendingStatus(d, &pending); })) {
        out.push_back({Family::retiredPagesPending, {}, pending == 1 ? 1U : 0U});
    }
    unsigned int correctable = 0;
    unsigned int uncorrectable = 0;
    unsigned int remapPending = 0;
    unsigned int failed = 0;
    if (ask(s, key(Read::remappedRows), "nvmlDeviceGetRemappedRows", [&] {
            return nvmlDeviceGetRemappedRows(d, &correctable, &uncorrectable, &remapPending,
                                             &failed);
        })) {
        // The first two are row counts; the pending and failed values are flags, reduced to 0 or
        // 1.
        out.push_back({Family::remappedRows, {"correctable", {}}, correctable});
        out.push_back({Family::remappedRows, {"uncorrectable", {}}, uncorrectable});
        out.push_back({Family::remappedRowsPending, {}, remapPending != 0 ? 1U : 0U});
        out.push_back({Family::remappedRowsFailed, {}, failed != 0 ? 1U : 0U});
    }
}

void HealthReads::readPcie(nvmlDevice_t d, HealthSession& s, std::vector<HealthSample>& out) {
    // Both directions go in one NVML call, yet each has its own refusal and can be dropped alone.
    readFields(d, s,
               {{kFieldPcieSent, 0, Family::pcieSent, {}},
                {kFieldPcieReceived, 0, Family::pcieReceived, {}}},
               out);
}

void HealthReads::readNvLink(nvmlDevice_t d, HealthSession& s, std::vector<HealthSample>& out) {
    std::vector<Field> fields;
    for (unsigned int link = 0; link < kMostLinks; ++link) {
        nvmlEnableState_t active = 0;
        // The link's state decides whether it exists. A link without an answer is skipped whole,
        // with no error counters and no traffic fields. One that answers "down" is still read in
        // full.
        if (!ask(
                s, key(Read::nvlinkState, link), "nvmlDeviceGetNvLinkState",
                [&] { return nvmlDeviceGetNvLinkState(d, link, &active); }, true)) {
            continue;
        }
        const std::string_view name = indexText(link);
        out.push_back({Family::nvlinkUp, {name, {}}, active == 1 ? 1U : 0U});
        for (const Named& e : kNvLinkErrors) {
            unsigned long long count = 0;
            // Eight key slots per link hold the five errors: link 2 with crc_data (3) gives 2 * 8
            // + 3 = 19, and link 3 begins at 24.
            if (ask(
                    s, key(Read::nvlinkErrors, link * 8 + e.value),
                    "nvmlDeviceGetNvLinkErrorCounter",
                    [&] { return nvmlDeviceGetNvLinkErrorCounter(d, link, e.value, &count); },
                    true)) {
                out.push_back({Family::nvlinkErrors, {name, e.name}, count});
            }
        }
        fields.push_back({kFieldNvLinkSent, link, Family::nvlinkSent, name});
        fields.push_back({kFieldNvLinkReceived, link, Family::nvlinkReceived, name});
    }
    // The traffic of all links is asked in one call after the walk, at most 36 entries for 18
    // links. With no links the list is empty and readFields() returns without a call.
    readFields(d, s, fields, out);
}

void HealthReads::readThroughput(nvmlDevice_t d, HealthSession& s, std::vector<HealthSample>& out) {
    constexpr std::array<Named, 2> kDirections{{{0, "sent"}, {1, "received"}}};
    for (const Named& direction : kDirections) {
        unsigned int kilobytes = 0;
        // The direction's value is both NVML's counter argument and the key index, so sent and
        // received are refused separately.
        if (ask(s, key(Read::throughput, direction.value), "nvmlDeviceGetPcieThroughput",
                [&] { return nvmlDeviceGetPcieThroughput(d, direction.value, &kilobytes); })) {
            out.push_back({Family::pcieThroughput, {direction.name, {}}, kilobytes});
        }
    }
}

void HealthReads::readFields(nvmlDevice_t d, HealthSession& s, const std::vector<Field>& fields,
                             std::vector<HealthSample>& out) {
    // For example, field 138 of link 5 gives the index (138 << 8) | 5 = 0x8A05.
    const auto fieldKey = [](const Field& f) { return key(Read::field, (f.id << 8) | f.scope); };
    std::vector<nvmlFieldValue_t> values;
    // Runs parallel to values: asked[i] is the field behind values[i], which fields[i] may not be
    // once refused ones are left out. The pointers lead into fields, which must not change
    // meanwhile.
    std::vector<const Field*> asked;
    for (const Field& f : fields) {
        if (!std::binary_search(s.refused.begin(), s.refused.end(), fieldKey(f))) {
            nvmlFieldValue_t v{};
            v.fieldId = f.id;
            v.scopeId = f.scope;
            values.push_back(v);
            asked.push_back(&f);
        }
    }
    if (values.empty()) {
        return;
    }
    const nvmlReturn_t status =
        nvmlDeviceGetFieldValues(d, static_cast<int>(values.size()), values.data());
    // Inserts in order, as ask() does, since both search the list by halving. The position is
    // found anew for each key because an insertion invalidates earlier iterators.
    const auto refuse = [&s](std::uint32_t k) {
        s.refused.insert(std::lower_bound(s.refused.begin(), s.refused.end(), k), k);
    };
    if (status != NVML_SUCCESS) {
        // When the call as a whole is unsupported, every field in it is refused. "Invalid
        // argument" is not taken that way here, as it names no particular field.
        if (notHere(status, false)) {
            for (const Field* f : asked) {
                refuse(fieldKey(*f));
            }
        } else {
            reads_.fail("nvmlDeviceGetFieldValues", status, gpu_, false);
        }
        return;
    }
    // Each entry answers for itself: one the driver does not know or have
    // (an older driver's "invalid argument" included) is asked no more.
    for (std::size_t i = 0; i < values.size(); ++i) {
        const nvmlFieldValue_t& v = values[i];
        const Field& f = *asked[i];
        if (v.nvmlReturn != NVML_SUCCESS) {
            if (notHere(v.nvmlReturn, true)) {
                refuse(fieldKey(f));
            } else {
                reads_.fail("nvmlDeviceGetFieldValues", v.nvmlReturn, gpu_, false);
            }
            continue;
        }
        // A value with no whole-number form adds no sample, but its field is not refused and is
        // asked again on the next poll.
        if (const std::optional<std::uint64_t> figure = wholeOf(v.valueType, v.value)) {
            out.push_back({f.family, {f.label, {}}, *figure});
        }
    }
}

DriverVersions readDriverVersions() {
    DriverVersions v;
    std::array<char, kSystemVersionLength> text{};
    if (nvmlSystemGetDriverVersion(text.data(), kSystemVersionLength) == NVML_SUCCESS) {
        v.driver = textOf(text);
    }
    // Clears the driver's version, so that none of it can trail the text written next.
    text.fill(0);
    if (nvmlSystemGetNVMLVersion(text.data(), kSystemVersionLength) == NVML_SUCCESS) {
        v.nvml = textOf(text);
    }
    int cuda = 0;
    if (nvmlSystemGetCudaDriverVersion_v2(&cuda) == NVML_SUCCESS) {
        v.cuda = cudaVersionText(cuda);
    }
    return v;
}
