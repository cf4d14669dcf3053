// Placeholder: the OS facts of listed processes.
#include "process_facts.h"

std::map<std::uint32_t, ProcessFacts> lookUpProcesses(std::span<const std::uint32_t> /*pids*/) {
    return {};
}
