# clang-tidy with the checks of .clang-tidy over the project's own sources:
# those of the native build (build/default/compile_commands.json), and the
# fuzz targets through the fuzz build's database when clang is there too.
# Skipped where clang-tidy is not installed.

# tidy_sources BUILD_DIR PATH_REGEX: every file of that database whose path
# matches, in parallel; prints the findings only, fails on any.
tidy_sources() {
    local log status=0
    log=$(run-clang-tidy -quiet -p "$1" -j "$(nproc)" "$2" 2>&1) || status=$?
    sed 's/\x1b\[[0-9;]*m//g' <<<"$log" |
        grep -v -E '^(clang-tidy|[0-9]+ warnings?( and [0-9]+ errors?)? generated\.)' || true
    return "$status"
}

if command -v clang-tidy >/dev/null 2>&1 && command -v run-clang-tidy >/dev/null 2>&1; then
    echo "== tidy: native sources"
    cmake --preset default >/dev/null
    tidy_sources build/default "$PWD/(common|report|metrics|delay|tests)/"
    if command -v clang++ >/dev/null 2>&1; then
        echo "== tidy: fuzz targets"
        cmake --preset fuzz >/dev/null
        tidy_sources build/fuzz "$PWD/tests/fuzz/"
    fi
else
    echo "== tidy: clang-tidy is not installed, skipped"
fi
