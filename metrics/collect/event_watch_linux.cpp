#include "event_watch.h"

#include "driver_events.h"
#include "log.h"
#include "nvml_reads.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace {

// The event types watched, as far as a GPU supports them.
constexpr unsigned long long kDoubleBitEcc = 0x2;
constexpr unsigned long long kXidCritical = 0x8;
constexpr unsigned long long kWatched = kDoubleBitEcc | kXidCritical;

constexpr nvmlReturn_t kUninitialized = 1;
constexpr nvmlReturn_t kDriverNotLoaded = 9;
constexpr nvmlReturn_t kTimeout = 10;
constexpr nvmlReturn_t kVersionMismatch = 18;

// A status that means NVML as a whole is gone: the poller's reads see it
// too, and the session is opened again, with a new set.
bool sessionGone(nvmlReturn_t status) {
    return status == kUninitialized || status == kDriverNotLoaded ||
           status == NVML_ERROR_LIBRARY_NOT_FOUND || status == kVersionMismatch;
}

} // namespace

struct EventWatch::State {
    std::mutex lock;
    std::condition_variable stopped;
    std::vector<Gpu> wanted;
    std::vector<XidEvent> arrived;
    bool stopping = false;
    std::thread thread;

    void run();
    // Registers the GPUs wanted that this set has not tried yet: false at a
    // stop.
    bool enrolNew(nvmlEventSet_t set, std::vector<Gpu>& tried, std::vector<Gpu>& enrolled);
    // Registers gpu on set: false when it gives no event (not supported,
    // or a failure, logged).
    static bool enrol(nvmlEventSet_t set, const Gpu& gpu);
    void arrive(const nvmlEventData_t& data, const std::vector<Gpu>& enrolled);
    // Sleeps up to kWait, or until a stop: false at a stop.
    bool pause();
};

bool EventWatch::State::enrol(nvmlEventSet_t set, const Gpu& gpu) {
    unsigned long long supported = 0;
    nvmlReturn_t status = nvmlDeviceGetSupportedEventTypes(gpu.handle, &supported);
    if (status == NVML_SUCCESS && (supported & kWatched) != 0) {
        status = nvmlDeviceRegisterEvents(gpu.handle, supported & kWatched, set);
        if (status == NVML_SUCCESS) {
            return true;
        }
    }
    if (status != NVML_SUCCESS && status != NVML_ERROR_NOT_SUPPORTED) {
        logMessage(LogLevel::Warn, "GPU events not watched",
                   {{"gpu", std::to_string(gpu.index)}, {"error", errorText(status)}});
    } else {
        logMessage(LogLevel::Debug, "GPU gives no events", {{"gpu", std::to_string(gpu.index)}});
    }
    return false;
}

void EventWatch::State::arrive(const nvmlEventData_t& data, const std::vector<Gpu>& enrolled) {
    const auto gpu = std::ranges::find(enrolled, data.device, &Gpu::handle);
    if (gpu == enrolled.end()) {
        return;
    }
    if ((data.eventType & kXidCritical) != 0) {
        logDriverEvent(xidError(gpu->index, gpu->uuid, data.eventData));
        const std::lock_guard<std::mutex> hold(lock);
        arrived.push_back({gpu->index, gpu->uuid, data.eventData});
    } else if ((data.eventType & kDoubleBitEcc) != 0) {
        logDriverEvent(doubleBitError(gpu->index, gpu->uuid));
    }
}

bool EventWatch::State::pause() {
    std::unique_lock<std::mutex> hold(lock);
    return !stopped.wait_for(hold, kWait, [this] { return stopping; });
}

bool EventWatch::State::enrolNew(nvmlEventSet_t set, std::vector<Gpu>& tried,
                                 std::vector<Gpu>& enrolled) {
    std::vector<Gpu> fresh;
    {
        const std::lock_guard<std::mutex> hold(lock);
        if (stopping) {
            return false;
        }
        for (const Gpu& gpu : wanted) {
            if (std::ranges::find(tried, gpu) == tried.end()) {
                fresh.push_back(gpu);
            }
        }
    }
    for (Gpu& gpu : fresh) {
        if (enrol(set, gpu)) {
            enrolled.push_back(gpu);
        }
        tried.push_back(std::move(gpu));
    }
    return true;
}

void EventWatch::State::run() {
    nvmlEventSet_t set = nullptr;
    const nvmlReturn_t created = nvmlEventSetCreate(&set);
    if (created != NVML_SUCCESS) {
        logMessage(LogLevel::Warn, "GPU events not watched",
                   {{"call", "nvmlEventSetCreate"}, {"error", errorText(created)}});
        return;
    }
    std::vector<Gpu> tried;    // registered or refused, in this set
    std::vector<Gpu> enrolled; // those that give events
    while (enrolNew(set, tried, enrolled)) {
        if (enrolled.empty()) {
            if (!pause()) {
                break;
            }
            continue;
        }
        nvmlEventData_t data{};
        const nvmlReturn_t status =
            nvmlEventSetWait_v2(set, &data, static_cast<unsigned int>(kWait.count()));
        if (status == NVML_SUCCESS) {
            arrive(data, enrolled);
        } else if (sessionGone(status) || (status != kTimeout && !pause())) {
            // NVML gone: the poller opens it again, with a new set. A GPU
            // off the bus (15) is found lost by the next poll; any other
            // failure is tried again, never in a busy loop.
            break;
        }
    }
    (void)nvmlEventSetFree(set);
}

EventWatch::EventWatch() : state_(std::make_unique<State>()) {}

EventWatch::~EventWatch() {
    stop();
}

void EventWatch::watch(std::vector<Gpu> gpus) {
    State& s = *state_;
    {
        const std::lock_guard<std::mutex> hold(s.lock);
        s.wanted = std::move(gpus);
    }
    if (!s.thread.joinable()) {
        s.stopping = false;
        s.thread = std::thread([&s] { s.run(); });
    }
}

void EventWatch::stop() {
    State& s = *state_;
    if (!s.thread.joinable()) {
        return;
    }
    {
        const std::lock_guard<std::mutex> hold(s.lock);
        s.stopping = true;
        s.wanted.clear();
    }
    s.stopped.notify_all();
    s.thread.join();
}

std::vector<XidEvent> EventWatch::take() {
    const std::lock_guard<std::mutex> hold(state_->lock);
    return std::exchange(state_->arrived, {});
}
