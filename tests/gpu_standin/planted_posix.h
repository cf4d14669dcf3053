// What the planted stand-in (planted_posix.cpp) writes to standard output
// when a process loads it.
#pragma once

inline constexpr char kPlantedAnnouncement[] = "planted libnvidia-ml.so.1 loaded\n";
