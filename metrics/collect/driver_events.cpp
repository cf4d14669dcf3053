/*
 * Compares each poll with what earlier polls left behind and turns the differences into messages,
 * so that a lasting condition is said once. The memory is the last session state, the index of
 * every device read so far and the devices now reported lost. observe only builds events and
 * updates that memory; logDriverEvent does the writing. The XID and double-bit warnings are built
 * apart from it, from their arguments alone.
 */
#include "driver_events.h"

#include "xid.h"

namespace {

// The call and error of the first failure for gpu (none: of NVML as a
// whole, else the first failure at all).
void addCause(DriverEvent& event, const std::vector<CollectError>& errors,
              std::optional<unsigned int> gpu) {
    const CollectError* cause = nullptr;
    for (const CollectError& e : errors) {
        if (e.gpu == gpu) {
            cause = &e;
            break;
        }
    }
    // A GPU's event takes only an error recorded for that GPU; borrowing the first error of
    // another is allowed only when no GPU was asked for.
    if (cause == nullptr && !gpu && !errors.empty()) {
        cause = &errors.front();
    }
    if (cause != nullptr) {
        event.fields.emplace_back("call", cause->call);
        event.fields.emplace_back("error", cause->error);
    }
}

} // namespace

DriverEvent xidError(unsigned int gpu, const std::string& uuid, std::uint64_t xid) {
    const XidMeaning m = xidMeaning(xid);
    return {LogLevel::Warn,
            "GPU XID error",
            {{"gpu", std::to_string(gpu)},
             {"uuid", uuid},
             {"xid", std::to_string(xid)},
             {"meaning", std::string(m.meaning)},
             {"action", std::string(actionText(m.action))}}};
}

DriverEvent doubleBitError(unsigned int gpu, const std::string& uuid) {
    return {LogLevel::Warn,
            "GPU double-bit ECC error",
            {{"gpu", std::to_string(gpu)},
             {"uuid", uuid},
             {"action", std::string(actionText(XidAction::DrainAndReset))}}};
}

void logDriverEvent(const DriverEvent& event) {
    std::vector<LogField> fields;
    fields.reserve(event.fields.size());
    for (const auto& [key, value] : event.fields) {
        fields.push_back({key, value});
    }
    logMessage(event.level, event.message, fields);
}

std::vector<DriverEvent> DriverEvents::observe(bool sessionOpen, const Collection& c) {
    std::vector<DriverEvent> events;
    if (!sessionOpen) {
        // Unknown passes too, so a first poll without a session warns at once. seen_ and lost_ are
        // left as they are for the comparison after reopening.
        if (state_ != State::Closed) {
            DriverEvent event{LogLevel::Warn, "NVML unavailable", {}};
            addCause(event, c.errors, std::nullopt);
            events.push_back(std::move(event));
        }
        state_ = State::Closed;
        return events; // no device is judged lost while NVML is away
    }
    if (state_ != State::Open) {
        events.push_back({LogLevel::Info,
                          state_ == State::Closed ? "NVML available again" : "NVML opened",
                          {{"gpus", std::to_string(c.gpus.size())}}});
    }
    state_ = State::Open;
    std::set<std::string> present;
    for (const GpuMetrics& g : c.gpus) {
        present.insert(g.uuid);
        // erase returns 1 only for a device reported lost before, so a new device gives no "back"
        // message.
        if (lost_.erase(g.uuid) != 0) {
            events.push_back(
                {LogLevel::Info, "GPU back", {{"gpu", std::to_string(g.index)}, {"uuid", g.uuid}}});
        }
    }
    for (const auto& [uuid, index] : seen_) {
        // insert reports true only the first time, which keeps a device that stays away from being
        // reported at each poll.
        if (!present.contains(uuid) && lost_.insert(uuid).second) {
            DriverEvent event{
                LogLevel::Warn, "GPU lost", {{"gpu", std::to_string(index)}, {"uuid", uuid}}};
            addCause(event, c.errors, index);
            events.push_back(std::move(event));
        }
    }
    // Entries are updated but not removed, so a missing device keeps its last known index for the
    // message and for finding its error.
    for (const GpuMetrics& g : c.gpus) {
        seen_[g.uuid] = g.index;
    }
    return events;
}
