#include "allocations.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace {

std::vector<std::string_view> splitTabs(std::string_view line) {
    std::vector<std::string_view> fields;
    for (;;) {
        const std::size_t tab = line.find('\t');
        fields.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos) {
            return fields;
        }
        line.remove_prefix(tab + 1);
    }
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

bool allDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<unsigned int> number(std::string_view text) {
    unsigned int n = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (error != std::errc{} || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return n;
}

// The device an ID names: a time-sliced replica's "::N" left out.
std::string_view deviceOf(std::string_view id) {
    const std::size_t replica = id.rfind("::");
    if (replica != std::string_view::npos && allDigits(id.substr(replica + 2))) {
        return id.substr(0, replica);
    }
    return id;
}

const GpuMetrics* gpuByUuid(std::span<const GpuMetrics> gpus, std::string_view uuid) {
    const auto it =
        std::find_if(gpus.begin(), gpus.end(), [&](const GpuMetrics& g) { return g.uuid == uuid; });
    return it == gpus.end() ? nullptr : &*it;
}

const GpuMetrics* gpuByIndex(std::span<const GpuMetrics> gpus, unsigned int index) {
    const auto it = std::find_if(gpus.begin(), gpus.end(),
                                 [&](const GpuMetrics& g) { return g.index == index; });
    return it == gpus.end() ? nullptr : &*it;
}

void setGpu(GpuAllocation& a, const GpuMetrics* g) {
    if (g != nullptr) {
        a.gpu = g->index;
        a.uuid = g->uuid;
    }
}

// The GPU or slice device names: "GPU-<uuid>", "MIG-<uuid>", the old
// "MIG-GPU-<uuid>/<gi>/<ci>", GKE's "nvidia<N>" with "/gi<G>" for a slice
// and "/vgpu<K>" for a share.
GpuAllocation placeDevice(std::string_view device, std::span<const GpuMetrics> gpus,
                          std::span<const MigSlice> slices) {
    GpuAllocation a;
    if (device.starts_with("MIG-GPU-")) {
        a.migUuid = device;
        const std::string_view parent = device.substr(4, device.find('/') - 4);
        a.uuid = parent;
        setGpu(a, gpuByUuid(gpus, parent));
        return a;
    }
    if (device.starts_with("MIG-")) {
        a.migUuid = device;
        const auto it = std::find_if(slices.begin(), slices.end(),
                                     [&](const MigSlice& s) { return s.uuid == device; });
        if (it != slices.end()) {
            a.gpu = it->gpu;
            a.uuid = it->gpuUuid;
        }
        return a;
    }
    if (device.starts_with("nvidia")) {
        const std::size_t share = device.rfind("/vgpu");
        if (share != std::string_view::npos && allDigits(device.substr(share + 5))) {
            device = device.substr(0, share);
        }
        const std::size_t slash = device.find('/');
        const std::optional<unsigned int> index = number(device.substr(6, slash - 6));
        const std::string_view slice =
            slash == std::string_view::npos ? std::string_view{} : device.substr(slash + 1);
        if (index && (slice.empty() || slice.starts_with("gi"))) {
            a.gpu = *index;
            setGpu(a, gpuByIndex(gpus, *index));
            if (!slice.empty()) {
                a.migUuid = device;
            }
            return a;
        }
    }
    a.uuid = device;
    setGpu(a, gpuByUuid(gpus, device));
    return a;
}

} // namespace

std::string encodeHelperField(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '%') {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 15]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string decodeHelperField(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 &&
            hexDigit(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

HelperAnswer parseHelperAnswer(std::string_view text) {
    HelperAnswer answer;
    PodResources resources;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            break; // a line still coming
        }
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        const std::vector<std::string_view> f = splitTabs(line);
        if (f[0] == "held" && f.size() == 6) {
            resources.held.push_back({decodeHelperField(f[1]), decodeHelperField(f[2]),
                                      decodeHelperField(f[3]), decodeHelperField(f[4]),
                                      decodeHelperField(f[5])});
        } else if (f[0] == "allocatable" && f.size() == 3) {
            resources.allocatable.push_back(
                {{}, {}, {}, decodeHelperField(f[1]), decodeHelperField(f[2])});
        } else if (f[0] == "ok" && f.size() == 1) {
            answer.complete = true;
            answer.resources = std::move(resources);
            return answer;
        } else if (f[0] == "error" && f.size() == 3) {
            answer.complete = true;
            answer.error = "status " + std::string(f[1]) + ": " + decodeHelperField(f[2]);
            return answer;
        } else {
            answer.complete = true;
            answer.error = "the helper wrote a line of no known form";
            return answer;
        }
    }
    return answer;
}

bool gpuResource(std::string_view resource, std::span<const std::string> extra) {
    if (std::find(extra.begin(), extra.end(), resource) != extra.end()) {
        return true;
    }
    if (resource.ends_with(".shared")) {
        resource.remove_suffix(7);
    }
    return resource == "nvidia.com/gpu" ||
           (resource.starts_with("nvidia.com/mig-") && resource.size() > 15);
}

std::vector<GpuAllocation> gpuAllocations(std::span<const PodDevice> devices,
                                          std::span<const GpuMetrics> gpus,
                                          std::span<const MigSlice> slices,
                                          std::span<const std::string> extra) {
    std::vector<GpuAllocation> out;
    for (const PodDevice& d : devices) {
        if (!gpuResource(d.resource, extra) || d.id.empty()) {
            continue;
        }
        GpuAllocation a = placeDevice(deviceOf(d.id), gpus, slices);
        a.space = d.space;
        a.pod = d.pod;
        a.container = d.container;
        out.push_back(std::move(a));
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

PodResourcesHold::Change PodResourcesHold::answered(Clock::time_point now, PodResources resources) {
    last_ = std::move(resources);
    answeredAt_ = now;
    return std::exchange(lost_, false) ? Change::Back : Change::None;
}

PodResourcesHold::Change PodResourcesHold::failed(Clock::time_point /*now*/) {
    return std::exchange(lost_, true) ? Change::None : Change::Lost;
}

const PodResources* PodResourcesHold::current(Clock::time_point now) const {
    if (!last_ || (lost_ && now - answeredAt_ > kHold)) {
        return nullptr;
    }
    return &*last_;
}
