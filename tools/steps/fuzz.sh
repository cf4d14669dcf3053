# Every fuzz target for 30 seconds; KORVANE_FUZZ_SECONDS sets another length.
tools/fuzz "${KORVANE_FUZZ_SECONDS:-30}"
