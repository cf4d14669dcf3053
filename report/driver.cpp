#include "nvml_library.h"
#include "report.h"

#include <cstring>

namespace {

const char* errorText(nvmlReturn_t status) {
    const char* text = nvmlErrorString(status);
    return text != nullptr ? text : "";
}

// "<prefix><index><middle><error text>\n"
void deviceFailure(Output& out, const char* prefix, std::uint32_t index, nvmlReturn_t status) {
    out.text(prefix).i32(static_cast<std::int32_t>(index)).text(": ").text(errorText(status));
    out.ch('\n');
}

// Identity and memory lines of one device, then its processes. False when
// one of the device queries failed (its message is printed).
bool reportDevice(OutputMode mode, std::uint32_t count, std::uint32_t index, Output& out) {
    nvmlDevice_t device = nullptr;
    nvmlReturn_t status = nvmlDeviceGetHandleByIndex_v2(index, &device);
    if (status != NVML_SUCCESS) {
        deviceFailure(out, "Error in getting Device Handle ", index, status);
        return false;
    }
    char name[kDeviceNameLength] = {};
    status = nvmlDeviceGetName(device, name, kDeviceNameLength);
    if (status != NVML_SUCCESS) {
        deviceFailure(out, "Error in getting Device name ", index, status);
        return false;
    }
    nvmlPciInfo_t pci{};
    status = nvmlDeviceGetPciInfo_v2(device, &pci);
    if (status != NVML_SUCCESS) {
        deviceFailure(out, "Failed to get pci info for device ", index, status);
        return false;
    }
    out.text("...Fetching Device Details...\n\nDevice ID : ").i32(static_cast<std::int32_t>(index));
    out.text("\nDevice Name : ").bounded(name, sizeof name);
    out.text("\nPCI Bus ID : [").bounded(pci.busIdLegacy, sizeof pci.busIdLegacy).text("]\n\n");

    nvmlMemory_t memory{};
    status = nvmlDeviceGetMemoryInfo(device, &memory);
    if (status != NVML_SUCCESS) {
        deviceFailure(out, "Error When fetching Memory of Device ", index, status);
        return false;
    }
    out.text("Device Total Memory\t: ").u64(memory.total >> 20).text(" MiB\n");
    out.text("Device Free Memory\t: ").u64(memory.free >> 20).text(" MiB\n");
    out.text("Device Used Memory\t: ").u64(memory.used >> 20).text(" MiB\n\n");

    reportProcesses(DeviceContext{mode, count, index, device, memory.total}, out);
    return true;
}

// Shuts NVML down, reporting a failure with the word the run's outcome calls for.
int finish(Output& out, bool walkCompleted) {
    const nvmlReturn_t status = nvmlShutdown();
    if (status != NVML_SUCCESS) {
        out.text(walkCompleted ? "Failed During ShutDown: " : "Error During ShutDown: ");
        out.text(errorText(status)).ch('\n');
    }
    return walkCompleted ? 0 : 1;
}

} // namespace

OutputMode parseOutputMode(int argc, const char* const* argv) {
    return argc == 2 && std::strcmp(argv[1], "wide") == 0 ? OutputMode::Wide : OutputMode::Standard;
}

int runKorvane(int argc, const char* const* argv, Output& out) {
    const OutputMode mode = parseOutputMode(argc, argv);

    if (!openNvmlLibrary(NvmlProgram::report)) {
        out.text("Failed During Library Initialize : ").text(kLibraryNotFoundText).ch('\n');
        return 1;
    }
    nvmlReturn_t status = nvmlInit_v2();
    if (status != NVML_SUCCESS) {
        out.text("Failed During Library Initialize : ").text(errorText(status)).ch('\n');
        return 1;
    }
    unsigned int count = 0;
    status = nvmlDeviceGetCount_v2(&count);
    if (status != NVML_SUCCESS) {
        out.text("Failed while getting Device Count ").text(errorText(status)).ch('\n');
        return finish(out, false);
    }
    for (std::uint32_t index = 0; index < count; ++index) {
        if (!reportDevice(mode, count, index, out)) {
            return finish(out, false);
        }
    }
    return finish(out, true);
}
