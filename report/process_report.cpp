#include "report.h"

#include "process_table.h"
#include "text.h"

#include <cstdlib>
#include <ctime>
#include <memory>

namespace {

constexpr std::uint32_t kInitialSampleCount = 100;
constexpr std::wstring_view kNoName = L"-none-";

struct FreeMemory {
    void operator()(void* p) const { std::free(p); }
};

void closingLine(const DeviceContext& context, Output& out) {
    if (context.mode == OutputMode::Wide) {
        out.text("\n\n");
    } else {
        out.text("End of Device Index: ").i32(static_cast<std::int32_t>(context.deviceIndex));
        out.text("\n\n");
    }
}

} // namespace

void reportProcesses(const DeviceContext& context, Output& out) {
    // One time stamp for both queries of this device; a clock reading of -1
    // becomes the all-ones value.
    const auto lastSeen = static_cast<std::uint64_t>(std::clock());
    unsigned int sampleCount = kInitialSampleCount;

    nvmlReturn_t status =
        nvmlDeviceGetProcessUtilization(context.device, nullptr, &sampleCount, lastSeen);
    out.u32(sampleCount).ch(' ').u32(context.deviceCount).ch('\n');
    out.flush();

    if (status != NVML_SUCCESS && status != NVML_ERROR_INSUFFICIENT_SIZE) {
        out.text("\nGetting process Details failed: ").i32(static_cast<std::int32_t>(status));
        out.text("\n\n");
        closingLine(context, out);
        return;
    }

    // NVML may claim any count: an array that can't be had ends the device
    // like a failed query.
    const std::uint32_t capacity = sampleCount;
    // Zeroed, so that a record NVML counts but never wrote reads as zeros, not
    // as stale heap bytes; calloc has fresh pages zero already, so even a
    // large array costs nothing until it is written. At least one record, so
    // that an empty array is not mistaken for a failed allocation.
    const std::unique_ptr<UtilizationSample[], FreeMemory> samples(static_cast<UtilizationSample*>(
        std::calloc(capacity == 0 ? 1 : capacity, sizeof(UtilizationSample))));
    if (!samples) {
        closingLine(context, out);
        return;
    }
    refreshProcessTable();
    status = nvmlDeviceGetProcessUtilization(context.device, samples.get(), &sampleCount, lastSeen);
    if (status != NVML_SUCCESS) {
        closingLine(context, out);
        return;
    }
    const std::uint32_t filled = sampleCount < capacity ? sampleCount : capacity;

    if (context.mode == OutputMode::Standard) {
        out.text("The Process Details: \n");
    }
    char name[kProcessNameLength];
    for (std::uint32_t i = 0; i < filled; ++i) {
        const UtilizationSample& sample = samples[i];
        const auto pid = static_cast<std::int32_t>(sample.pid);
        name[0] = '\0';
        status = nvmlSystemGetProcessName(sample.pid, name, kProcessNameLength);
        if (status != NVML_SUCCESS && status != NVML_ERROR_NO_PERMISSION) {
            continue;
        }
        const auto found = processTable.find(pid);
        const bool known = found != processTable.end();
        const ProcessLine line{
            pid,
            known ? static_cast<std::int32_t>(found->second.sessionId) : -1,
            status == NVML_SUCCESS,
            boundedText(name, sizeof name), // NVML's text may fill the buffer unterminated
            known ? std::wstring_view(found->second.imageName) : kNoName,
            &sample};
        writeProcessEntry(line, context.totalMemory, context.mode, out);
    }
    closingLine(context, out);
}
