// The one check of the fuzz targets: a broken invariant names itself on
// standard error and aborts, which libFuzzer reports as a crash and keeps the
// input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void invariantBroken(const char* condition, const char* file, int line) {
    (void)std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, condition);
    std::abort();
}

#define FUZZ_REQUIRE(condition)                                                                    \
    ((condition) ? static_cast<void>(0) : invariantBroken(#condition, __FILE__, __LINE__))
