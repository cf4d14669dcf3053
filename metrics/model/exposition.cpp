/*
 * Turns one Collection, with optional usage counters, into Prometheus or OpenMetrics text.
 * writeExposition runs the family functions in a fixed order over one Writer, which holds the
 * text, the format and the state of the current sample, and passes the text to the sink in pieces.
 * The calls have an order: family once, then for each sample its name, labels, one value call and,
 * for a counter, created. The helpers that loop over devices, processes or owners handle one
 * family at a time, since its samples must stand together, and write its header only with the
 * first sample.
 */
#include "exposition.h"

#include "allocation_exposition.h"
#include "xid_exposition.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

namespace {

constexpr std::size_t kSpill = std::size_t{64} * 1024;

void appendUnsigned(std::string& out, std::uint64_t v) {
    std::array<char, 24> digits{}; // every 64-bit value
    auto* const end = std::to_chars(digits.data(), digits.data() + digits.size(), v).ptr;
    out.append(digits.data(), end);
}

// Gathers the text and spills it to the sink whenever it has grown past
// kSpill, so that a large exposition never sits in memory whole.
class Writer {
  public:
    // The sink is kept by reference and must outlive the writer. No destructor writes the rest
    // out: text gathered since the last spill is lost unless finish is called. The reserve beyond
    // kSpill leaves room for the line that crosses the limit.
    Writer(const std::function<void(std::string_view)>& sink, MetricsFormat format)
        : sink_(sink), format_(format) {
        text_.reserve(kSpill + 4096);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void family(Family f) {
        const FamilyInfo& info = familyInfo(f);
        appendFamily(text_, format_, info.name, typeName(info.type), info.help);
        keepLabels_ = format_ == MetricsFormat::OpenMetrics && info.type == MetricType::counter;
    }

    // The metric name; then labels, then one of the value calls (and, for a
    // counter, created).
    Writer& sample(Family f) { return sample(familyInfo(f).name); }
    // The name is kept as a view for created, so its characters must live until the sample is
    // done. labelsFrom_ marks where the labels will begin, just behind the name.
    Writer& sample(std::string_view name) {
        text_.append(name);
        firstLabel_ = true;
        name_ = name;
        labelsFrom_ = text_.size();
        return *this;
    }
    // After a counter's value: when it started, in OpenMetrics.
    void created(std::uint64_t epochMicros) {
        // The value call before this may have spilled and emptied text_, so the labels come from
        // the copy in labels_ and can't be read back from text_. In the text format the call does
        // nothing, which spares the callers from asking for the format.
        if (format_ == MetricsFormat::OpenMetrics) {
            appendCreated(text_, name_, labels_, epochMicros);
            spill();
        }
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
        text_.push_back(firstLabel_ ? '{' : ',');
        firstLabel_ = false;
        text_.append(name).append("=\"");
        appendUnsigned(text_, value); // digits need no escape
        text_.push_back('"');
        return *this;
    }
    // Ends the line. The spill comes only after the line feed, so a piece handed to the sink
    // doesn't stop inside a sample.
    void value(std::uint64_t v) {
        closeLabels();
        appendUnsigned(text_, v);
        text_.push_back('\n');
        spill();
    }
    void decimal(std::uint64_t v, unsigned int decimals) {
        closeLabels();
        appendDecimal(text_, v, decimals);
        text_.push_back('\n');
        spill();
    }
    // A percentage is written as a fraction: 45 gives 0.45 and 100 gives 1.
    void ratio(std::uint32_t percent) { decimal(percent, 2); }
    // whole + micros / 10^6, micros below 10^6.
    void wholeAndMicros(std::uint64_t whole, std::uint64_t micros) {
        closeLabels();
        appendUnsigned(text_, whole);
        if (micros != 0) {
            std::string fraction;
            appendDecimal(fraction, micros, 6); // "0.xxxxxx"
            // The fraction is appended from its second character, without its leading 0: for whole
            // 12 and micros 340000 it is "0.34", of which ".34" follows the 12. With whole and
            // micros apart, values past 1.8 x 10^13 can be written, where one 64-bit count of
            // millionths would overflow.
            text_.append(fraction, 1);
        }
        text_.push_back('\n');
        spill();
    }

    // Text of a family made apart.
    void append(std::string_view text) {
        text_.append(text);
        spill();
    }

    void finish() {
        if (!text_.empty()) {
            sink_(text_);
            text_.clear();
        }
    }

  private:
    // A sample without labels gets no braces at all. The copy is taken after the closing brace and
    // before the blank, so it holds just the "{...}" that appendCreated puts behind the name.
    void closeLabels() {
        if (!firstLabel_) {
            text_.push_back('}');
        }
        if (keepLabels_) {
            labels_.assign(text_, labelsFrom_);
        }
        text_.push_back(' ');
    }
    void spill() {
        if (text_.size() >= kSpill) {
            finish();
        }
    }

    const std::function<void(std::string_view)>& sink_;
    MetricsFormat format_;
    std::string text_;
    bool firstLabel_ = true;
    bool keepLabels_ = false; // a counter in OpenMetrics: its labels again for "_created"
    std::string_view name_;   // of the sample being written
    std::size_t labelsFrom_ = 0;
    std::string labels_; // the last sample's, "{...}" or empty, when kept
};

void gpuLabels(Writer& w, const GpuMetrics& g) {
    w.label("gpu", g.index).label("uuid", g.uuid);
}

// The owner labels of the set (see owner_labels.h), in the table's order;
// on the per-process series those that lead it first.
template <typename Values>
void ownerLabels(Writer& w, const Values& values, OwnerLabelSet labels, bool processSeries) {
    // Bit i of labels selects entry i of kOwnerLabels and values[i]. On a per-process series the
    // first pass writes the labels that lead and the second the others. Without processSeries the
    // comparison skips every label in the first pass and none in the second, so the table's order
    // stays.
    const auto write = [&](bool leading) {
        for (std::size_t i = 0; i < kOwnerLabelCount; ++i) {
            const OwnerLabel& label = kOwnerLabels[i];
            if ((labels >> i & 1U) == 0 || (processSeries && label.leadsProcessLabels) != leading) {
                continue;
            }
            // An empty value drops its label, except where the table wants it written empty.
            if (label.writtenEmpty || !values[i].empty()) {
                w.label(label.name, std::string_view(values[i]));
            }
        }
    };
    write(true);
    write(false);
}

void processLabels(Writer& w, const GpuMetrics& g, const DeviceProcess& p,
                   const ProcessIdentity& id) {
    gpuLabels(w, g);
    w.label("pid", p.pid);
    ownerLabels(w, id.owner, kAllOwnerLabels, true);
}

// One gauge family with a sample for every device that has(g); left out
// whole when none has. write(w, g) ends each sample.
template <typename Has, typename Write>
void perGpu(Writer& w, const Collection& c, Family f, Has has, Write write) {
    if (!c.collectors.on(familyInfo(f).collector)) {
        return;
    }
    bool any = false;
    for (const GpuMetrics& g : c.gpus) {
        if (!has(g)) {
            continue;
        }
        if (!any) {
            w.family(f);
            any = true;
        }
        w.sample(f);
        gpuLabels(w, g);
        write(w, g);
    }
}

// The same with a sample for every process of every device that has(p);
// write(w, p, identity) ends each sample.
template <typename Has, typename Write>
void perProcess(Writer& w, const Collection& c, Family f, Has has, Write write) {
    // Unlike perGpu this doesn't ask whether the collector is on; processFamilies does so once for
    // all its families.
    bool any = false;
    for (const GpuMetrics& g : c.gpus) {
        ProcessDirectory::Walk identities(c.processes);
        for (const DeviceProcess& p : g.processes) {
            if (!has(p)) {
                continue;
            }
            if (!any) {
                w.family(f);
                any = true;
            }
            const ProcessIdentity id = identities.find(p.pid);
            w.sample(f);
            processLabels(w, g, p, id);
            write(w, p, id);
        }
    }
}

const auto kEveryGpu = [](const GpuMetrics&) { return true; };
const auto kEveryProcess = [](const DeviceProcess&) { return true; };

} // namespace

void appendLabelValue(std::string& out, std::string_view text) {
    // Runs without a character to escape are appended whole.
    std::size_t start = 0;
    // start is the first character not yet copied. For a"b the run a is appended, then the escaped
    // quote; start moves behind the quote, and the last append adds b.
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

// Moves the decimal point by handling digits alone, so nothing is rounded as it could be in
// floating point. 1500 with 3 decimals gives 1.5, 2000 with 3 gives 2, 5 with 2 gives 0.05, and
// with 0 decimals the number stays whole.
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
        // The point is written only if a digit other than 0 follows: the loop below removes
        // trailing zeros and would otherwise leave a bare point.
        if (text.find_first_not_of('0') != std::string_view::npos) {
            out.push_back('.');
        }
    }
    while (!text.empty() && text.back() == '0') {
        text.remove_suffix(1);
    }
    out.append(text);
}

void appendFamily(std::string& out, MetricsFormat format, std::string_view name,
                  std::string_view type, std::string_view help) {
    const bool openMetrics = format == MetricsFormat::OpenMetrics;
    // OpenMetrics names a counter's family without _total while its samples keep it:
    // process_cpu_seconds_total is announced as process_cpu_seconds. Only the local view is
    // shortened, by the 6 characters of the suffix; the caller's name is untouched.
    if (openMetrics && type == "counter" && name.ends_with("_total")) {
        name.remove_suffix(6);
    }
    out.append("# HELP ").append(name).push_back(' ');
    // Backslash and line feed escaped; in OpenMetrics the double quote too.
    std::size_t start = 0;
    for (std::size_t i = 0; i < help.size(); ++i) {
        const char ch = help[i];
        if (ch == '\\' || ch == '\n' || (openMetrics && ch == '"')) {
            out.append(help.data() + start, i - start);
            out.append(ch == '\n' ? "\\n" : ch == '"' ? "\\\"" : "\\\\", 2);
            start = i + 1;
        }
    }
    out.append(help.data() + start, help.size() - start);
    out.append("\n# TYPE ").append(name).append(" ").append(type).append("\n");
}

// Takes the sample's full name and its labels ready in braces, or empty, and swaps _total for
// _created. The time is given in microseconds and written in seconds: 1500000 gives 1.5.
void appendCreated(std::string& out, std::string_view name, std::string_view labels,
                   std::uint64_t epochMicros) {
    if (name.ends_with("_total")) {
        name.remove_suffix(6);
    }
    out.append(name).append("_created").append(labels).push_back(' ');
    appendDecimal(out, epochMicros, 6);
    out.push_back('\n');
}

namespace {

// korvane_up, korvane_error_info and the run's duration and time stamp.
void runFamilies(Writer& w, const Collection& c) {
    w.family(Family::up);
    w.sample(Family::up).value(std::uint64_t{c.up ? 1U : 0U});

    if (!c.errors.empty()) {
        w.family(Family::errorInfo);
        for (const CollectError& e : c.errors) {
            w.sample(Family::errorInfo).label("call", e.call).label("error", e.error);
            if (e.gpu) {
                w.label("gpu", *e.gpu);
            } else {
                // An error that belongs to no device still gets the label, empty, so all samples
                // of the family carry the same label names.
                w.label("gpu", "");
            }
            w.value(std::uint64_t{1});
        }
    }

    w.family(Family::collectDuration);
    w.sample(Family::collectDuration).decimal(c.durationNanoseconds, 9);
    w.family(Family::collectTimestamp);
    w.sample(Family::collectTimestamp).decimal(c.timestampMicroseconds, 6);
}

// The device families, the health families among them.
void gpuFamilies(Writer& w, const Collection& c) {
    perGpu(w, c, Family::gpuInfo, kEveryGpu, [](Writer& out, const GpuMetrics& g) {
        const GpuFacts& f = g.facts;
        out.label("name", g.name).label("pci_bus_id", g.pciBusId);
        out.label("vbios_version", f.vbiosVersion)
            .label("serial", f.serial)
            .label("board_part_number", f.boardPartNumber);
        out.label("persistence_mode", f.persistenceMode)
            .label("compute_mode", f.computeMode)
            .label("ecc_mode", f.eccMode)
            .label("mig_mode", f.migMode)
            .value(std::uint64_t{1});
    });
    // Left out where the driver told none of its versions.
    if (c.driver &&
        (!c.driver->driver.empty() || !c.driver->cuda.empty() || !c.driver->nvml.empty())) {
        w.family(Family::driverInfo);
        w.sample(Family::driverInfo)
            .label("driver_version", c.driver->driver)
            .label("cuda_version", c.driver->cuda)
            .label("nvml_version", c.driver->nvml)
            .value(std::uint64_t{1});
    }
    // Makes the write step for perGpu out of a pointer to the member to print. The inner lambda
    // captures that pointer by value, since it outlives the call that made it.
    const auto bytes = [](std::uint64_t GpuMetrics::*figure) {
        return [figure](Writer& out, const GpuMetrics& g) { out.value(g.*figure); };
    };
    perGpu(w, c, Family::memoryTotal, kEveryGpu, bytes(&GpuMetrics::memoryTotal));
    perGpu(w, c, Family::memoryFree, kEveryGpu, bytes(&GpuMetrics::memoryFree));
    perGpu(w, c, Family::memoryUsed, kEveryGpu, bytes(&GpuMetrics::memoryUsed));

    // Guards both utilization families: their write step dereferences the optional, so perGpu must
    // have skipped the devices without one.
    const auto hasUtilization = [](const GpuMetrics& g) { return g.utilization.has_value(); };
    const auto utilization = [](std::uint32_t DeviceUtilization::*percent) {
        return
            [percent](Writer& out, const GpuMetrics& g) { out.ratio((*g.utilization).*percent); };
    };
    perGpu(w, c, Family::utilization, hasUtilization, utilization(&DeviceUtilization::gpuPercent));
    perGpu(w, c, Family::memoryUtilization, hasUtilization,
           utilization(&DeviceUtilization::memoryPercent));

    perGpu(w, c, Family::processCount, kEveryGpu,
           [](Writer& out, const GpuMetrics& g) { out.value(std::uint64_t{g.processes.size()}); });
}

// The label names of a family after gpu and uuid, in order (none marked
// optional among the health families).
std::array<std::string_view, 2> extraLabels(Family f) {
    // From "gpu uuid a b" this gives a and b. Unused places stay empty, which healthFamilies takes
    // as the end of the list; a third name wouldn't fit and is passed over.
    std::array<std::string_view, 2> names{};
    std::string_view rest = familyInfo(f).labels;
    std::size_t n = 0;
    while (!rest.empty()) {
        const std::size_t space = rest.find(' ');
        const std::string_view name = rest.substr(0, space);
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        if (name != "gpu" && name != "uuid" && n < names.size()) {
            names[n++] = name;
        }
    }
    return names;
}

// Turns the stored integer into the family's unit: milli 1500 gives 1.5, percent 45 gives 0.45,
// mega 3 gives 3000000, kibi 2 gives 2048. Each case must end the sample with a value call; a
// Scale added without a case here would leave a line with neither value nor line feed.
void scaled(Writer& w, Scale scale, std::uint64_t v) {
    switch (scale) {
    case Scale::one:
        w.value(v);
        return;
    case Scale::milli:
        w.decimal(v, 3);
        return;
    case Scale::nano:
        w.decimal(v, 9);
        return;
    case Scale::percent:
        w.decimal(v, 2);
        return;
    case Scale::mega:
        w.value(v * 1'000'000);
        return;
    case Scale::kibi:
        w.value(v * 1024);
        return;
    }
}

// The health families, in the table's order, each with the samples of every
// device that has some; a family no device answered is left out whole.
void healthFamilies(Writer& w, const Collection& c) {
    // A device's health list may mix families, so the lists are gone through again for each family
    // to bring its samples together. The cast needs the values of Family to run from 0 to
    // kFamilyCount - 1 without a gap.
    for (std::size_t i = 0; i < kFamilyCount; ++i) {
        const auto f = static_cast<Family>(i);
        const FamilyInfo& info = familyInfo(f);
        if (!c.collectors.on(info.collector)) {
            continue;
        }
        const std::array<std::string_view, 2> names = extraLabels(f);
        bool any = false;
        for (const GpuMetrics& g : c.gpus) {
            for (const HealthSample& s : g.health) {
                if (s.family != f) {
                    continue;
                }
                if (!any) {
                    w.family(f);
                    any = true;
                }
                w.sample(f);
                gpuLabels(w, g);
                // Labels are matched by position: s.labels[k] must belong to the k-th name the
                // table lists after gpu and uuid.
                for (std::size_t k = 0; k < names.size() && !names[k].empty(); ++k) {
                    w.label(names[k], s.labels[k]);
                }
                scaled(w, info.scale, s.value);
            }
        }
    }
}

// The process families.
void processFamilies(Writer& w, const Collection& c) {
    if (!c.collectors.on(Collector::processes)) {
        return;
    }
    perProcess(w, c, Family::processInfo, kEveryProcess,
               [](Writer& out, const DeviceProcess&, const ProcessIdentity& id) {
                   out.label("name", id.name).value(std::uint64_t{1});
               });
    // Memory is written only where hasMemory says there is a figure; the four percentages further
    // down have no such test and appear for every process, 0 included.
    perProcess(
        w, c, Family::processMemory, [](const DeviceProcess& p) { return p.hasMemory(); },
        [](Writer& out, const DeviceProcess& p, const ProcessIdentity&) {
            out.value(p.memoryUsed);
        });
    perProcess(
        w, c, Family::processMemoryShared,
        [](const DeviceProcess& p) { return p.hasSharedMemory(); },
        [](Writer& out, const DeviceProcess& p, const ProcessIdentity&) {
            out.value(p.memoryShared);
        });
    const auto ratio = [](std::uint8_t DeviceProcess::*percent) {
        return [percent](Writer& out, const DeviceProcess& p, const ProcessIdentity&) {
            out.ratio(p.*percent);
        };
    };
    perProcess(w, c, Family::processSm, kEveryProcess, ratio(&DeviceProcess::smPercent));
    perProcess(w, c, Family::processMemoryUtilization, kEveryProcess,
               ratio(&DeviceProcess::memoryPercent));
    perProcess(w, c, Family::processEncoder, kEveryProcess, ratio(&DeviceProcess::encoderPercent));
    perProcess(w, c, Family::processDecoder, kEveryProcess, ratio(&DeviceProcess::decoderPercent));
}

// One counter family with a sample per device that has the figure;
// figure(u) gives it or none.
template <typename Figure, typename Write>
void perDevice(Writer& w, const std::vector<DeviceUsage>& devices, Family f, Figure figure,
               Write write) {
    // A figure of 0 is a sample like others; only none skips the device.
    bool any = false;
    for (const DeviceUsage& u : devices) {
        const std::optional<std::uint64_t> v = figure(u);
        if (!v) {
            continue;
        }
        if (!any) {
            w.family(f);
            any = true;
        }
        w.sample(f).label("gpu", u.gpu).label("uuid", u.uuid);
        // write must come before created: the value call in it closes the labels and so stores the
        // copy that created puts on its own line.
        write(w, *v);
        w.created(u.createdMicros);
    }
}

// The long-running mode's counters of each device, from its own figures.
void deviceFamilies(Writer& w, const std::vector<DeviceUsage>& devices) {
    const auto busy = [](Engine e) {
        return [e](const DeviceUsage& u) {
            return u.busyPercentMicroseconds[static_cast<std::size_t>(e)];
        };
    };
    // Percent times microseconds, divided by 10^8, is seconds of full load: 50 percent over 2
    // seconds is 50 x 2000000 = 100000000 and comes out as 1.
    const auto seconds = [](Writer& out, std::uint64_t percentMicroseconds) {
        out.decimal(percentMicroseconds, 8);
    };
    perDevice(w, devices, Family::gpuSmBusy, busy(Engine::sm), seconds);
    perDevice(w, devices, Family::gpuMemoryBusy, busy(Engine::memory), seconds);
    perDevice(w, devices, Family::gpuEncoderBusy, busy(Engine::encoder), seconds);
    perDevice(w, devices, Family::gpuDecoderBusy, busy(Engine::decoder), seconds);
    perDevice(
        w, devices, Family::gpuEnergy, [](const DeviceUsage& u) { return u.energyMillijoules; },
        [](Writer& out, std::uint64_t millijoules) { out.decimal(millijoules, 3); });
}

void migLabels(Writer& w, const MigIdentity& m) {
    w.label("mig_uuid", m.uuid)
        .label("gpu_instance", std::uint64_t{m.gpuInstance})
        .label("compute_instance", std::uint64_t{m.computeInstance})
        .label("mig_profile", m.profile);
}

// One counter family with a sample per owner that has(row); write(w,
// counters) ends each. The owners of a MIG device carry its labels.
template <typename Has, typename Write>
void perOwner(Writer& w, const std::vector<UsageRow>& usage, Family f, Has has, Write write) {
    // Rows that pass has are written even when their counters are 0. ownerLabels gets false for
    // processSeries, so the owner's labels keep the table's order, and row.owner.labels picks
    // which of them may appear.
    bool any = false;
    for (const UsageRow& row : usage) {
        if (!has(row)) {
            continue;
        }
        if (!any) {
            w.family(f);
            any = true;
        }
        w.sample(f);
        w.label("gpu", row.owner.gpu).label("uuid", row.owner.uuid);
        if (row.owner.mig) {
            migLabels(w, *row.owner.mig);
        }
        ownerLabels(w, row.owner.values, row.owner.labels, false);
        write(w, row.counters);
        w.created(row.createdMicros);
    }
}

// Keeps the owners of MIG devices out of the whole-GPU families; migUsageFamilies writes those
// under families of their own.
const auto kWholeGpu = [](const UsageRow& row) { return !row.owner.mig; };

// The usage counters of the long-running mode.
template <typename Write>
void perOwner(Writer& w, const std::vector<UsageRow>& usage, Family f, Write write) {
    perOwner(w, usage, f, kWholeGpu, write);
}

void usageFamilies(Writer& w, const std::vector<UsageRow>& usage) {
    const auto busy = [](std::uint64_t UsageCounters::*percentMicroseconds) {
        return [percentMicroseconds](Writer& out, const UsageCounters& u) {
            out.decimal(u.*percentMicroseconds, 8); // percent x microseconds: 10^8 a second
        };
    };
    perOwner(w, usage, Family::usageSmBusy, busy(&UsageCounters::smPercentMicroseconds));
    perOwner(w, usage, Family::usageMemoryBusy, busy(&UsageCounters::memoryPercentMicroseconds));
    perOwner(w, usage, Family::usageEncoderBusy, busy(&UsageCounters::encoderPercentMicroseconds));
    perOwner(w, usage, Family::usageDecoderBusy, busy(&UsageCounters::decoderPercentMicroseconds));
    perOwner(w, usage, Family::usageMemoryUsed, [](Writer& out, const UsageCounters& u) {
        out.wholeAndMicros(u.memoryByteSeconds, u.memoryByteMicroseconds);
    });
    // Without energy on any row the family is left out. As soon as one row has some, owners with 0
    // are written too.
    if (std::any_of(usage.begin(), usage.end(),
                    [](const UsageRow& r) { return r.counters.energyMillijoules > 0; })) {
        perOwner(w, usage, Family::usageEnergy,
                 [](Writer& out, const UsageCounters& u) { out.decimal(u.energyMillijoules, 3); });
    }
    perOwner(w, usage, Family::usageProcesses,
             [](Writer& out, const UsageCounters& u) { out.value(u.processes); });
}

// Each MIG device's memory and processes.
void migFamilies(Writer& w, const Collection& c) {
    // Lists the MIG devices of all GPUs for one figure; a GPU without any adds nothing. No
    // collector is asked here, while the process memory below depends on the processes collector.
    const auto perMig = [&](Family f, std::uint64_t MigDevice::*figure) {
        bool any = false;
        for (const GpuMetrics& g : c.gpus) {
            for (const MigDevice& m : g.mig) {
                if (!any) {
                    w.family(f);
                    any = true;
                }
                w.sample(f);
                gpuLabels(w, g);
                migLabels(w, m.id);
                w.value(m.*figure);
            }
        }
    };
    perMig(Family::migMemoryTotal, &MigDevice::memoryTotal);
    perMig(Family::migMemoryFree, &MigDevice::memoryFree);
    perMig(Family::migMemoryUsed, &MigDevice::memoryUsed);
    if (!c.collectors.on(Collector::processes)) {
        return;
    }
    bool any = false;
    for (const GpuMetrics& g : c.gpus) {
        for (const MigDevice& m : g.mig) {
            ProcessDirectory::Walk identities(c.processes);
            for (const DeviceProcess& p : m.processes) {
                if (!p.hasMemory()) {
                    continue;
                }
                if (!any) {
                    w.family(Family::migProcessMemory);
                    any = true;
                }
                // The labels follow the order of processLabels, with those of the MIG device
                // between the GPU's and the pid.
                w.sample(Family::migProcessMemory);
                gpuLabels(w, g);
                migLabels(w, m.id);
                w.label("pid", p.pid);
                ownerLabels(w, identities.find(p.pid).owner, kAllOwnerLabels, true);
                w.value(p.memoryUsed);
            }
        }
    }
}

// The usage counters of the owners of MIG devices: busy time only of those
// whose SM activity is measured.
void migUsageFamilies(Writer& w, const std::vector<UsageRow>& usage) {
    // The has test looks at mig first because measured is read through it. An owner that isn't
    // measured gets no busy sample, not even a 0, but still has its memory in the next family.
    perOwner(
        w, usage, Family::migUsageSmBusy,
        [](const UsageRow& row) { return row.owner.mig && row.owner.mig->measured; },
        [](Writer& out, const UsageCounters& u) { out.decimal(u.smPercentMicroseconds, 8); });
    perOwner(
        w, usage, Family::migUsageMemoryUsed,
        [](const UsageRow& row) { return row.owner.mig.has_value(); },
        [](Writer& out, const UsageCounters& u) {
            out.wholeAndMicros(u.memoryByteSeconds, u.memoryByteMicroseconds);
        });
}

} // namespace

// usage may be null, which leaves out the per-owner counters; the device counters need only the
// collector. The OpenMetrics end mark isn't written here, so a caller that streams this format
// must send kOpenMetricsEnd itself, after the last family it adds.
void writeExposition(const Collection& c, const std::function<void(std::string_view)>& sink,
                     const std::vector<UsageRow>* usage, MetricsFormat format) {
    Writer w(sink, format);
    runFamilies(w, c);
    gpuFamilies(w, c);
    healthFamilies(w, c);
    if (c.collectors.on(Collector::events) && !c.xidErrors.empty()) {
        std::string xids;
        // Built in a string of its own and appended in one go, before the next spill check, so the
        // piece the sink gets can be larger than kSpill.
        appendXidErrors(xids, c.xidErrors, format);
        w.append(xids);
    }
    processFamilies(w, c);
    if (!c.allocations.empty() || !c.allocatable.empty()) {
        std::string allocations;
        appendAllocationFamilies(allocations, format, c.allocations, c.allocatable);
        w.append(allocations);
    }
    const bool counters = c.collectors.on(Collector::usage);
    if (counters) {
        deviceFamilies(w, c.deviceUsage);
        if (usage != nullptr) {
            usageFamilies(w, *usage);
        }
    }
    // The MIG memory gauges don't depend on the usage collector, so they stand outside both of its
    // blocks.
    migFamilies(w, c);
    if (counters && usage != nullptr) {
        migUsageFamilies(w, *usage);
    }
    w.finish();
}

std::string exposition(const Collection& c, const std::vector<UsageRow>* usage,
                       MetricsFormat format) {
    // Gathers all pieces in one string, so here the text does sit in memory whole. In OpenMetrics
    // the end mark closes the document: further families, such as those of exporterExposition,
    // must not be added behind it.
    std::string text;
    writeExposition(
        c, [&text](std::string_view piece) { text.append(piece); }, usage, format);
    if (format == MetricsFormat::OpenMetrics) {
        text.append(kOpenMetricsEnd);
    }
    return text;
}
