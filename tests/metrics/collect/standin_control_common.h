// The stand-in's control functions, as the platform's file finds them.
#pragma once

#include <cstdint>

struct StandInControls {
    void (*reload)(const char* path) = nullptr;
    void (*setClock)(unsigned long long ms) = nullptr;
    unsigned long long (*epochAtZero)() = nullptr;
};

// The controls of the stand-in loaded in this process; fails the test
// (throws) when it is not loaded.
const StandInControls& standInControls();
