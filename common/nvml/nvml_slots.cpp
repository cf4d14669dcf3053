// The NVML functions of nvml.h as forwarders through slots, which the
// platform's loader fills (see nvml_slots.h).
#include "nvml_slots.h"

#include <array>
#include <cstddef>
#include <string_view>
#include <type_traits>

namespace {

// One entry per function of KORVANE_NVML_CALLS, in its order.
enum Call : std::size_t {
#define KORVANE_NVML_ENUM(name, result, parameters, arguments, needed) Call_##name,
    KORVANE_NVML_CALLS(KORVANE_NVML_ENUM)
#undef KORVANE_NVML_ENUM
        kCallCount
};

struct CallInfo {
    const char* name;
    NvmlNeed need;
};

constexpr std::array<CallInfo, kCallCount> kCalls = {{
#define KORVANE_NVML_INFO(name, result, parameters, arguments, needed) {#name, NvmlNeed::needed},
    KORVANE_NVML_CALLS(KORVANE_NVML_INFO)
#undef KORVANE_NVML_INFO
}};

std::array<AnyFunction, kCallCount> slots{};

// The call through a slot, or what an empty slot answers: the status
// "Function Not Found", or its text where the call returns text.
template <typename Function> struct Forward {
    Call call;

    template <typename... Args> auto operator()(Args... args) const {
        auto* const function = reinterpret_cast<Function*>(slots[call]);
        using Result = std::invoke_result_t<Function*, Args...>;
        if (function == nullptr) {
            if constexpr (std::is_same_v<Result, const char*>) {
                return static_cast<Result>("Function Not Found");
            } else {
                return static_cast<Result>(NVML_ERROR_FUNCTION_NOT_FOUND);
            }
        }
        return function(args...);
    }
};

} // namespace

void fillNvmlSlots(AnyFunction (*lookup)(const char* name)) {
    for (std::size_t k = 0; k < kCallCount; ++k) {
        slots[k] = lookup(kCalls[k].name);
    }
}

bool nvmlSlotsHold(NvmlProgram program) {
    for (std::size_t k = 0; k < kCallCount; ++k) {
        if (nvmlNeeds(kCalls[k].need, program) && slots[k] == nullptr) {
            return false;
        }
    }
    return true;
}

extern "C" {

// arguments is the call's own parenthesized list, as "(device, count)".
// NOLINTBEGIN(bugprone-macro-parentheses)
#define KORVANE_NVML_FORWARD(name, result, parameters, arguments, needed)                          \
    result name parameters {                                                                       \
        return Forward<decltype(name)>{Call_##name} arguments;                                     \
    }
KORVANE_NVML_CALLS(KORVANE_NVML_FORWARD)
// NOLINTEND(bugprone-macro-parentheses)
#undef KORVANE_NVML_FORWARD

} // extern "C"
