#include "throughput_thread.h"

#include "nvml_reads.h"

#include <algorithm>
#include <array>

ThroughputThread::ThroughputThread() : thread_([this] { run(); }) {}

ThroughputThread::~ThroughputThread() {
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

ThroughputThread::Round ThroughputThread::exchange(std::vector<Device> devices,
                                                   std::uint64_t session) {
    Round taken;
    {
        const std::lock_guard lock(mutex_);
        taken = std::move(done_);
        done_ = Round{};
        if (session != session_) {
            session_ = session;
            refused_.clear();
        }
        next_ = std::move(devices);
        pending_ = !next_.empty();
        abort_ = false;
    }
    wake_.notify_all();
    return taken;
}

void ThroughputThread::pause() {
    std::unique_lock lock(mutex_);
    pending_ = false;
    abort_ = true;
    next_.clear();
    idle_.wait(lock, [this] { return !busy_; });
}

void ThroughputThread::run() {
    constexpr std::array<std::pair<std::uint32_t, std::string_view>, 2> kDirections{
        {{0, "sent"}, {1, "received"}}};
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return stop_ || pending_; });
        if (stop_) {
            return;
        }
        std::vector<Device> devices = std::move(next_);
        pending_ = false;
        busy_ = true;
        Round round;
        for (const Device& d : devices) {
            for (const auto& [direction, name] : kDirections) {
                const std::uint32_t key = d.gpu * 2 + direction;
                if (std::binary_search(refused_.begin(), refused_.end(), key)) {
                    continue;
                }
                lock.unlock(); // the call blocks for the driver's window
                unsigned int kilobytes = 0;
                const nvmlReturn_t status =
                    nvmlDeviceGetPcieThroughput(d.handle, direction, &kilobytes);
                lock.lock();
                if (status == NVML_SUCCESS) {
                    round.samples.emplace_back(
                        d.gpu, HealthSample{Family::pcieThroughput, {name, {}}, kilobytes});
                } else if (status == NVML_ERROR_NOT_SUPPORTED ||
                           status == NVML_ERROR_NO_PERMISSION ||
                           status == NVML_ERROR_FUNCTION_NOT_FOUND) {
                    refused_.insert(std::lower_bound(refused_.begin(), refused_.end(), key), key);
                } else {
                    round.errors.push_back(
                        CollectError{"nvmlDeviceGetPcieThroughput", errorText(status), d.gpu});
                }
            }
            if (stop_ || abort_) {
                break; // a stop or a pause: the round ends with what it read
            }
        }
        done_ = std::move(round);
        busy_ = false;
        idle_.notify_all();
    }
}
