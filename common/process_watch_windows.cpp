// Windows: placeholder until process handles are kept: every watched
// process counts as the same.
#include "process_watch.h"

#include <set>

struct ProcessWatch::State {
    std::set<std::uint32_t> pids;
};

ProcessWatch::ProcessWatch() : state_(std::make_unique<State>()) {}
ProcessWatch::~ProcessWatch() = default;

void ProcessWatch::add(std::uint32_t pid, std::uint64_t /*startTime*/) {
    state_->pids.insert(pid);
}

void ProcessWatch::remove(std::uint32_t pid) {
    state_->pids.erase(pid);
}

bool ProcessWatch::same(std::uint32_t pid) {
    return state_->pids.count(pid) != 0;
}
