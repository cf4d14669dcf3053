# clang-tidy with the checks of .clang-tidy, for the tidy step (every source)
# and the quick loop (the sources changed on the branch). A source is tidied
# through the compilation database of a build that compiles it: the native
# build's (build/default, without the dev build's precompiled header, which
# clang cannot read), the fuzz build's for tests/fuzz, and the Windows build's
# for the sources only Windows compiles, parsed by clang for MinGW-w64's
# target with MinGW-w64's own C++ library. Configuring is enough, and the
# headers the build generates (tidy_generate): nothing else is built.

# What each database needs beyond the native build's packages.
tidy_native_packages=(clang-tidy)
tidy_windows_packages=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev googletest)
tidy_fuzz_packages=(clang libclang-rt-14-dev)
tidy_project="$PWD/(common|report|metrics|delay|tests)/"
tidy_mingw=x86_64-w64-mingw32-g++-posix

# tidy_sources BUILD_DIR FILE_REGEX [ARG...]: every file of that database whose
# path matches, in parallel, ARG... passed on to run-clang-tidy; prints the
# findings only, fails on any.
tidy_sources() {
    local log status=0
    log=$(run-clang-tidy -quiet -p "$1" -j "$(nproc)" "${@:3}" "$2" 2>&1) || status=$?
    sed 's/\x1b\[[0-9;]*m//g' <<<"$log" |
        grep -v -E '^(clang-tidy|[0-9]+ warnings?( and [0-9]+ errors?)? generated\.)' || true
    return "$status"
}

# tidy_windows_args: run-clang-tidy's arguments for the Windows build's
# database: the target, and the C++ headers the cross compiler searches
# (clang does not find them under their "12-posix" folder by itself). The
# literal-suffix checks are left to the native pass: MinGW-w64 makes its
# error codes by pasting a lowercase "l" onto the number (__MSABI_LONG), and
# where a macro of Asio's or Windows' headers expands one inside a project
# source the checks report it without a place to fix or exempt.
tidy_windows_args() {
    local dir
    echo -extra-arg=--target=x86_64-w64-mingw32
    echo -checks=-readability-uppercase-literal-suffix,-cert-dcl16-c
    "$tidy_mingw" -xc++ -E -v - </dev/null 2>&1 |
        sed -n 's|^ \(/.*/include/c++[^ ]*\)$|\1|p' |
        while read -r dir; do
            echo "-extra-arg=-stdlib++-isystem$(realpath "$dir")"
        done
}

# tidy_files_in BUILD_DIR: the project's files of that database, a line each.
tidy_files_in() {
    python3 -c '
import json, re, sys
for entry in json.load(open(sys.argv[1] + "/compile_commands.json")):
    if re.search(sys.argv[2], entry["file"]):
        print(entry["file"])
' "$1" "$tidy_project" | sort -u
}

# tidy_regex FILE...: a regex matching exactly those paths.
tidy_regex() {
    python3 -c 'import re, sys; print("^(" + "|".join(map(re.escape, sys.argv[1:])) + ")$")' "$@"
}

# tidy_generate BUILD_DIR: configures that build's preset and makes the
# headers its sources include from the build folder (the revision).
tidy_generate() {
    cmake --preset "$(basename "$1")" >/dev/null
    cmake --build "$1" --target korvane_revision >/dev/null
    # The pod-resources helper's messages, where the build has them (Linux).
    if grep -q korvane_podres_generated "$1/build.ninja" 2>/dev/null; then
        cmake --build "$1" --target korvane_podres_generated >/dev/null
    fi
}

# tidy_configure: the three databases (Windows and fuzz where their compilers
# are installed).
tidy_configure() {
    tidy_generate build/default
    if command -v "$tidy_mingw" >/dev/null 2>&1; then
        tidy_generate build/windows
    fi
    if command -v clang++ >/dev/null 2>&1; then
        cmake --preset fuzz >/dev/null
    fi
}

# tidy_only_in BUILD_DIR: the project's sources that build compiles and the
# native one does not, a line each; none where it is not configured.
tidy_only_in() {
    [ -f "$1/compile_commands.json" ] || return 0
    comm -13 <(tidy_files_in build/default) <(tidy_files_in "$1")
}

# tidy_set BUILD_DIR LABEL FILE... [-- ARG...]: tidies FILE... through that
# database; nothing when no file is given.
tidy_set() {
    local dir=$1 label=$2 files=() status=0
    shift 2
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        files+=("$1")
        shift
    done
    [ $# -gt 0 ] && shift
    [ ${#files[@]} -gt 0 ] || return 0
    echo "== tidy: $label (${#files[@]} files)"
    tidy_sources "$dir" "$(tidy_regex "${files[@]}")" "$@" || status=$?
    return "$status"
}

# tidy_all: every source of the project, each through one database.
tidy_all() {
    local native=() windows=() fuzz=() status=0
    tidy_configure
    mapfile -t native < <(tidy_files_in build/default)
    mapfile -t windows < <(tidy_only_in build/windows)
    mapfile -t fuzz < <(tidy_only_in build/fuzz)
    tidy_set build/default "native sources" "${native[@]}" || status=1
    if [ ${#windows[@]} -gt 0 ]; then
        local args=()
        mapfile -t args < <(tidy_windows_args)
        tidy_set build/windows "Windows sources" "${windows[@]}" -- "${args[@]}" || status=1
    fi
    tidy_set build/fuzz "fuzz targets" "${fuzz[@]}" || status=1
    return "$status"
}
