#include "exposition.h"

#include <array>
#include <charconv>
#include <cstdint>

namespace {

constexpr std::size_t kSpill = std::size_t{64} * 1024;

// Gathers the text and spills it to the sink whenever it has grown past
// kSpill, so that a large exposition never sits in memory whole.
class Writer {
  public:
    explicit Writer(const std::function<void(std::string_view)>& sink) : sink_(sink) {
        text_.reserve(kSpill + 4096);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void family(std::string_view name, std::string_view type, std::string_view help) {
        text_.append("# HELP ").append(name).append(" ").append(help).append("\n# TYPE ");
        text_.append(name).append(" ").append(type).append("\n");
    }

    // The metric name; then labels, then one of the value calls.
    Writer& sample(std::string_view name) {
        text_.append(name);
        firstLabel_ = true;
        return *this;
    }
    Writer& label(std::string_view name, std::string_view value) {
        text_.push_back(firstLabel_ ? '{' : ',');
        firstLabel_ = false;
        text_.append(name).append("=\"");
        appendLabelValue(text_, value);
        text_.push_back('"');
        return *this;
    }
    Writer& label(std::string_view name, std::uint64_t value) {
        std::array<char, 24> digits{};
        auto* const end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
        return label(name, std::string_view(digits.data(), end - digits.data()));
    }
    void value(std::uint64_t v) {
        closeLabels();
        std::array<char, 24> digits{};
        auto* const end = std::to_chars(digits.data(), digits.data() + digits.size(), v).ptr;
        text_.append(digits.data(), end).push_back('\n');
        spill();
    }
    void decimal(std::uint64_t v, unsigned int decimals) {
        closeLabels();
        appendDecimal(text_, v, decimals);
        text_.push_back('\n');
        spill();
    }
    void ratio(std::uint32_t percent) { decimal(percent, 2); }

    void finish() {
        if (!text_.empty()) {
            sink_(text_);
            text_.clear();
        }
    }

  private:
    void closeLabels() {
        if (!firstLabel_) {
            text_.push_back('}');
        }
        text_.push_back(' ');
    }
    void spill() {
        if (text_.size() >= kSpill) {
            finish();
        }
    }

    const std::function<void(std::string_view)>& sink_;
    std::string text_;
    bool firstLabel_ = true;
};

void gpuLabels(Writer& w, const GpuMetrics& g) {
    w.label("gpu", g.index).label("uuid", g.uuid);
}

void processLabels(Writer& w, const GpuMetrics& g, const DeviceProcess& p,
                   const ProcessIdentity& id) {
    gpuLabels(w, g);
    w.label("pid", p.pid);
    if (id.session) {
        w.label("session", *id.session);
    } else {
        w.label("session", "");
    }
    w.label("user", id.user);
}

// One gauge family with a sample per device.
template <typename Value>
void perGpu(Writer& w, const Collection& c, std::string_view name, std::string_view help,
            Value value) {
    if (c.gpus.empty()) {
        return;
    }
    w.family(name, "gauge", help);
    for (const GpuMetrics& g : c.gpus) {
        w.sample(name);
        gpuLabels(w, g);
        w.value(value(g));
    }
}

// One gauge family with a sample per process of every device.
template <typename Value>
void perProcess(Writer& w, const Collection& c, std::string_view name, std::string_view help,
                Value value) {
    bool any = false;
    for (const GpuMetrics& g : c.gpus) {
        ProcessDirectory::Walk identities(c.processes);
        for (const DeviceProcess& p : g.processes) {
            if (!any) {
                w.family(name, "gauge", help);
                any = true;
            }
            w.sample(name);
            processLabels(w, g, p, identities.find(p.pid));
            w.ratio(value(p));
        }
    }
}

} // namespace

void appendLabelValue(std::string& out, std::string_view text) {
    // Runs without a character to escape are appended whole.
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (ch == '\\' || ch == '"' || ch == '\n') {
            out.append(text.data() + start, i - start);
            out.append(ch == '\n' ? "\\n" : ch == '"' ? "\\\"" : "\\\\", 2);
            start = i + 1;
        }
    }
    out.append(text.data() + start, text.size() - start);
}

void appendDecimal(std::string& out, std::uint64_t value, unsigned int decimals) {
    std::array<char, 24> digits{};
    auto* const end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    std::string_view text(digits.data(), static_cast<std::size_t>(end - digits.data()));
    if (text.size() <= decimals) {
        out.append("0");
        if (value == 0) {
            return;
        }
        out.push_back('.');
        out.append(decimals - text.size(), '0');
    } else {
        out.append(text.substr(0, text.size() - decimals));
        text.remove_prefix(text.size() - decimals);
        if (text.find_first_not_of('0') != std::string_view::npos) {
            out.push_back('.');
        }
    }
    while (!text.empty() && text.back() == '0') {
        text.remove_suffix(1);
    }
    out.append(text);
}

namespace {

// korvane_up, korvane_error_info and the run's duration and time stamp.
void runFamilies(Writer& w, const Collection& c) {
    w.family("korvane_up", "gauge", "1 when every GPU was collected, else 0.");
    w.sample("korvane_up").value(std::uint64_t{c.up ? 1U : 0U});

    if (!c.errors.empty()) {
        w.family("korvane_error_info", "gauge",
                 "An NVML call that failed, with NVML's text; gpu is empty for calls not of "
                 "one device.");
        for (const CollectError& e : c.errors) {
            w.sample("korvane_error_info").label("call", e.call).label("error", e.error);
            if (e.gpu) {
                w.label("gpu", *e.gpu);
            } else {
                w.label("gpu", "");
            }
            w.value(std::uint64_t{1});
        }
    }

    w.family("korvane_collect_duration_seconds", "gauge", "How long collection took.");
    w.sample("korvane_collect_duration_seconds").decimal(c.durationNanoseconds, 9);
    w.family("korvane_collect_timestamp_seconds", "gauge",
             "When collection ran, in seconds since the epoch.");
    w.sample("korvane_collect_timestamp_seconds").decimal(c.timestampMicroseconds, 6);
}

// The device families.
void gpuFamilies(Writer& w, const Collection& c) {
    if (!c.gpus.empty()) {
        w.family("korvane_gpu_info", "gauge", "A GPU's identity; the value is 1.");
        for (const GpuMetrics& g : c.gpus) {
            w.sample("korvane_gpu_info");
            gpuLabels(w, g);
            w.label("name", g.name).label("pci_bus_id", g.pciBusId).value(std::uint64_t{1});
        }
    }
    perGpu(w, c, "korvane_gpu_memory_total_bytes", "The GPU's memory.",
           [](const GpuMetrics& g) { return g.memoryTotal; });
    perGpu(w, c, "korvane_gpu_memory_free_bytes", "The GPU's free memory.",
           [](const GpuMetrics& g) { return g.memoryFree; });
    perGpu(w, c, "korvane_gpu_memory_used_bytes", "The GPU's used memory.",
           [](const GpuMetrics& g) { return g.memoryUsed; });

    struct RatioFamily {
        std::string_view name;
        std::string_view help;
        std::uint32_t DeviceUtilization::*percent;
    };
    for (const RatioFamily& f :
         {RatioFamily{"korvane_gpu_utilization_ratio",
                      "Share of the last sample period in which the GPU's SMs were busy.",
                      &DeviceUtilization::gpuPercent},
          RatioFamily{"korvane_gpu_memory_utilization_ratio",
                      "Share of the last sample period in which the GPU's memory was read or "
                      "written.",
                      &DeviceUtilization::memoryPercent}}) {
        bool any = false;
        for (const GpuMetrics& g : c.gpus) {
            if (!g.utilization) {
                continue;
            }
            if (!any) {
                w.family(f.name, "gauge", f.help);
                any = true;
            }
            w.sample(f.name);
            gpuLabels(w, g);
            w.ratio((*g.utilization).*f.percent);
        }
    }

    perGpu(w, c, "korvane_gpu_processes", "How many processes are listed for the GPU.",
           [](const GpuMetrics& g) { return std::uint64_t{g.processes.size()}; });
}

// The process families.
void processFamilies(Writer& w, const Collection& c) {
    bool anyProcess = false;
    bool anyMemory = false;
    for (const GpuMetrics& g : c.gpus) {
        ProcessDirectory::Walk identities(c.processes);
        for (const DeviceProcess& p : g.processes) {
            if (!anyProcess) {
                w.family("korvane_process_info", "gauge",
                         "A process on a GPU, with its name; the value is 1.");
                anyProcess = true;
            }
            anyMemory = anyMemory || p.hasMemory();
            const ProcessIdentity id = identities.find(p.pid);
            w.sample("korvane_process_info");
            processLabels(w, g, p, id);
            w.label("name", id.name).value(std::uint64_t{1});
        }
    }
    if (anyMemory) {
        w.family("korvane_process_memory_used_bytes", "gauge",
                 "Memory the process holds on the GPU.");
        for (const GpuMetrics& g : c.gpus) {
            ProcessDirectory::Walk identities(c.processes);
            for (const DeviceProcess& p : g.processes) {
                if (p.hasMemory()) {
                    w.sample("korvane_process_memory_used_bytes");
                    processLabels(w, g, p, identities.find(p.pid));
                    w.value(p.memoryUsed);
                }
            }
        }
    }
    perProcess(w, c, "korvane_process_sm_utilization_ratio",
               "The process's SM utilization in its newest sample of the last second.",
               [](const DeviceProcess& p) { return p.smPercent; });
    perProcess(w, c, "korvane_process_memory_utilization_ratio",
               "The process's share of the GPU memory's read and write time in its newest "
               "sample of the last second.",
               [](const DeviceProcess& p) { return p.memoryPercent; });
    perProcess(w, c, "korvane_process_encoder_utilization_ratio",
               "The process's encoder utilization in its newest sample of the last second.",
               [](const DeviceProcess& p) { return p.encoderPercent; });
    perProcess(w, c, "korvane_process_decoder_utilization_ratio",
               "The process's decoder utilization in its newest sample of the last second.",
               [](const DeviceProcess& p) { return p.decoderPercent; });
}

} // namespace

void writeExposition(const Collection& c, const std::function<void(std::string_view)>& sink) {
    Writer w(sink);
    runFamilies(w, c);
    gpuFamilies(w, c);
    processFamilies(w, c);
    w.finish();
}

std::string exposition(const Collection& c) {
    std::string text;
    writeExposition(c, [&text](std::string_view piece) { text.append(piece); });
    return text;
}
