#include "wait.h"

#include <chrono>
#include <thread>

void blockFor(std::uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
