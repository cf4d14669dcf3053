# The quick loop (tools/test --quick): the dev build (tests at -O0, ccache, a
# precompiled GoogleTest), its unit tests, and clang-tidy on the sources
# changed since the branch left main: those of the diff against the merge
# base with main (committed or not) and new files git does not ignore. A
# changed header is tidied through the sources that include it (the dev
# build's dependencies; on Windows, the sources naming it).
#
# The tidying runs beside the build and the tests, its report printed after
# them, when the dev build is there from an earlier run to say which sources
# include a changed header; after them on the first run.
source tools/lib/tidy.sh
need_packages "${native_packages[@]}" ccache "${tidy_native_packages[@]}"

# quick_base: the commit the branch left main at; HEAD where there is no main
# (then only what is not committed counts).
quick_base() {
    local ref
    for ref in main origin/main; do
        if git rev-parse -q --verify "$ref^{commit}" >/dev/null; then
            git merge-base HEAD "$ref" && return 0
        fi
    done
    git rev-parse HEAD
}

# quick_changed: the changed C++ files of the project, absolute paths.
quick_changed() {
    {
        git diff --name-only --diff-filter=d "$(quick_base)" -- '*.cpp' '*.h'
        git ls-files --others --exclude-standard -- '*.cpp' '*.h'
    } | sort -u | sed "s|^|$PWD/|" | grep -E "^$tidy_project" || true
}

# quick_includers HEADER...: the dev build's sources that include one of them.
quick_includers() {
    ninja -C build/dev -t deps | python3 -c '
import os, sys
headers = {os.path.realpath(h) for h in sys.argv[1:]}
source, found = None, set()
for line in sys.stdin:
    if not line.startswith(" "):
        source = None
        continue
    path = os.path.realpath(os.path.join("build/dev", line.strip()))
    if source is None:
        source = path
    elif path in headers:
        found.add(source)
print("\n".join(sorted(found)))
' "$@"
}

# quick_select: the changed files (quick_files) and the sources to tidy for
# them (quick_sources). Reads the dev build's dependencies: never while that
# build runs.
quick_select() {
    quick_files=()
    mapfile -t quick_files < <(quick_changed)
    quick_sources=()
    quick_headers=()
    for f in "${quick_files[@]}"; do
        case $f in
        *.h) quick_headers+=("$f") ;;
        *) quick_sources+=("$f") ;;
        esac
    done
    if [ ${#quick_headers[@]} -gt 0 ]; then
        mapfile -t -O "${#quick_sources[@]}" quick_sources < <(quick_includers "${quick_headers[@]}")
        for f in "${quick_headers[@]}"; do
            # The sources only Windows compiles are not in the dev build's
            # dependencies: those naming the header are taken.
            mapfile -t -O "${#quick_sources[@]}" quick_sources < <(
                grep -l -E "#include \"$(basename "$f")\"" -r "$PWD"/{common,report,metrics,delay,tests} \
                    --include='*_windows*.cpp' || true)
        done
    fi
    mapfile -t quick_sources < <(printf '%s\n' "${quick_sources[@]}" | sed '/^$/d' | sort -u)
}

# quick_tidy: tidies quick_sources; fails on any finding.
quick_tidy() {
    echo "== tidy: ${#quick_files[@]} changed files since $(git rev-parse --short "$(quick_base)")"
    # Each source through the first database that compiles it: the native
    # build's, else the fuzz build's (tests/fuzz) or the Windows build's, each
    # configured only when a source needs it.
    if [ ${#quick_sources[@]} -gt 0 ]; then
        tidy_generate build/default
        quick_native=()
        quick_rest=()
        mapfile -t quick_native < <(comm -12 <(tidy_files_in build/default) \
            <(printf '%s\n' "${quick_sources[@]}"))
        mapfile -t quick_rest < <(comm -13 <(printf '%s\n' "${quick_native[@]}" | sed '/^$/d') \
            <(printf '%s\n' "${quick_sources[@]}"))
        quick_fuzz=()
        quick_windows=()
        for f in "${quick_rest[@]}"; do
            case $f in
            "$PWD"/tests/fuzz/*) quick_fuzz+=("$f") ;;
            *) quick_windows+=("$f") ;;
            esac
        done
        quick_status=0
        tidy_set build/default "native sources" "${quick_native[@]}" || quick_status=1
        if [ ${#quick_windows[@]} -gt 0 ]; then
            need_packages "${tidy_windows_packages[@]}"
            tidy_generate build/windows
            quick_args=()
            mapfile -t quick_args < <(tidy_windows_args)
            tidy_set build/windows "Windows sources" "${quick_windows[@]}" -- "${quick_args[@]}" ||
                quick_status=1
        fi
        if [ ${#quick_fuzz[@]} -gt 0 ]; then
            need_packages "${tidy_fuzz_packages[@]}"
            cmake --preset fuzz >/dev/null
            tidy_set build/fuzz "fuzz targets" "${quick_fuzz[@]}" || quick_status=1
        fi
        [ "$quick_status" -eq 0 ]
    fi
}

if [ -f build/dev/.ninja_deps ]; then
    quick_select
    quick_log=$(mktemp)
    set -m # the tidying in a process group of its own, ended with the run
    quick_tidy >"$quick_log" 2>&1 &
    quick_tidy_pid=$!
    set +m
    trap 'kill -- -"$quick_tidy_pid" 2>/dev/null || true; rm -f "$quick_log"' EXIT
    build_preset dev
    echo "== test: dev, unit"
    ctest --preset dev -L unit -j "$(nproc)"
    quick_status=0
    wait "$quick_tidy_pid" || quick_status=$?
    cat "$quick_log"
    [ "$quick_status" -eq 0 ]
else
    build_preset dev
    echo "== test: dev, unit"
    ctest --preset dev -L unit -j "$(nproc)"
    quick_select
    quick_tidy
fi
