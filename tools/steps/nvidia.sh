# The built Linux programs against NVIDIA's own NVML: Debian's non-free
# libnvidia-ml1 (the 535 driver) and libnvidia-tesla-470-ml1 (the 470 one),
# downloaded and unpacked under build/nvidia (never installed; kept there, so
# later runs download nothing). Checks that every NVML function Korvane and
# korvane-metrics look up when they open the library, and every name of the
# stand-in's nvml.def, is one the 535 library exports; that the 470 library
# exports every call the programs cannot run without and lacks exactly the
# optional calls the 470 stand-in leaves out (tests/gpu_standin/r470.map), so
# that every optional call it has is one the programs find; and, where no
# NVIDIA driver is loaded, that both programs, opening each library from
# LD_LIBRARY_PATH, report NVML's own "Driver Not Loaded".
#
# apt gets a source list, a state folder and a cache of the step's own, made
# from the mirror of the machine's Debian source entry, so the machine's apt
# configuration and package lists stay as they were. The programs of
# KORVANE_BUILD_DIR (default build/default, made by the native step) are
# checked.
#
# Run as root, the library makes the device node /dev/nvidiactl itself when
# it is missing (and would start /usr/bin/nvidia-modprobe where installed),
# so the programs run as an unprivileged user without new privileges, from a
# copy that user can read; the step checks that /dev is as it was.

need_packages apt dpkg binutils util-linux

nvidia_build=${KORVANE_BUILD_DIR:-build/default}
# "PACKAGE VERSION" of each library checked; the first is the one every call
# must resolve in.
nvidia_libraries=("libnvidia-ml1 535.261.03-1" "libnvidia-tesla-470-ml1 470.256.02-1~deb12u1")
nvidia_suite=bookworm
nvidia_dir=$PWD/build/nvidia
nvidia_r470_map=tests/gpu_standin/r470.map

# nvidia_fail MESSAGE...: says why the step cannot go on and stops the run.
nvidia_fail() {
    printf 'nvidia: %s\n' "$@" >&2
    exit 1
}

# nvidia_mirrors: "URI SIGNED-BY" of each Debian archive entry of the machine
# (not the security archive), from the deb822 .sources files and the one-line
# lists. SIGNED-BY is "-" when the entry names no key file.
nvidia_mirrors() {
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        awk '
            function flush() {
                if (types ~ /(^| )deb( |$)/ && suites ~ /(^| )[a-z]+( |$)/ &&
                    uri != "" && uri !~ /security/) {
                    print uri, (key == "" ? "-" : key)
                }
                types = suites = uri = key = ""
            }
            /^[ \t]*#/ { next }
            /^[ \t]*$/ { flush(); next }
            tolower($1) == "types:" { types = substr($0, index($0, ":") + 1) }
            tolower($1) == "suites:" { suites = substr($0, index($0, ":") + 1) }
            tolower($1) == "uris:" { uri = $2 }
            tolower($1) == "signed-by:" && NF == 2 && $2 ~ /^\// { key = $2 }
            END { flush() }
        ' "$f"
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        awk '
            $1 != "deb" { next }
            {
                key = "-"; i = 2
                if ($2 ~ /^\[/) {
                    for (; i <= NF; i++) {
                        if ($i ~ /^\[?signed-by=/) { key = $i; sub(/^\[?signed-by=/, "", key); sub(/\]$/, "", key) }
                        if ($i ~ /\]$/) { i++; break }
                    }
                }
                if ($(i + 1) ~ /^[a-z]+$/ && $i !~ /security/) { print $i, key }
            }
        ' "$f"
    done
}

# nvidia_download: the package into $nvidia_deb, through apt with the step's
# own configuration.
nvidia_download() {
    local apt=$nvidia_dir/apt mirror uri key opts=()
    mirror=$(nvidia_mirrors)
    mirror=${mirror%%$'\n'*}
    [ -n "$mirror" ] ||
        nvidia_fail "no Debian source entry in /etc/apt to take the mirror from" \
            "(this step downloads $nvidia_package from Debian's non-free component)"
    read -r uri key <<<"$mirror"
    if [ "$key" = - ] && [ -f /usr/share/keyrings/debian-archive-keyring.gpg ]; then
        key=/usr/share/keyrings/debian-archive-keyring.gpg
    fi
    rm -rf "$apt"
    mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/parts" "$apt/download"
    if [ "$key" = - ]; then
        echo "deb $uri $nvidia_suite non-free" >"$apt/sources.list"
    else
        echo "deb [signed-by=$key] $uri $nvidia_suite non-free" >"$apt/sources.list"
    fi
    opts=(-o "Dir::Etc::SourceList=$apt/sources.list" -o "Dir::Etc::SourceParts=$apt/parts"
        -o "Dir::Etc::Preferences=$apt/preferences" -o "Dir::Etc::PreferencesParts=$apt/parts"
        -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache"
        -o "APT::Get::List-Cleanup=0" -o "Acquire::Languages=none")
    # apt would hand the download to its _apt user, who may not write into
    # the checkout, and fall back to the caller with a warning.
    [ "$(id -u)" -eq 0 ] && opts+=(-o "APT::Sandbox::User=root")
    echo "== nvidia: downloading $nvidia_package $nvidia_version from Debian $nvidia_suite non-free"
    apt-get "${opts[@]}" -qq update >"$apt/update.log" 2>&1 ||
        nvidia_fail "apt-get update of Debian $nvidia_suite non-free failed:" "$(cat "$apt/update.log")"
    (cd "$apt/download" && apt-get "${opts[@]}" -qq download "$nvidia_package=$nvidia_version") \
        >"$apt/download.log" 2>&1 ||
        nvidia_fail "apt-get download $nvidia_package=$nvidia_version failed:" "$(cat "$apt/download.log")" \
            "versions known: $(apt-cache "${opts[@]}" madison "$nvidia_package" 2>/dev/null | awk '{print $3}' | xargs)"
    mv "$apt/download/"*.deb "$nvidia_deb"
    rm -rf "$apt"
}

# nvidia_is_package FILE: FILE is a whole .deb of the wanted version.
nvidia_is_package() {
    [ -f "$1" ] && [ "$(dpkg-deb -f "$1" Package Version 2>/dev/null | xargs)" = \
        "Package: $nvidia_package Version: $nvidia_version" ]
}

for program in report/Korvane metrics/korvane-metrics; do
    [ -x "$nvidia_build/$program" ] ||
        nvidia_fail "$nvidia_build/$program is not built (the native step builds it)"
    # Read whole first: grep -q ending the pipe early must not pass for "no match".
    nvidia_needed=$(readelf -d "$nvidia_build/$program")
    if grep -q 'NEEDED.*\[libnvidia-ml' <<<"$nvidia_needed"; then
        nvidia_fail "$nvidia_build/$program links libnvidia-ml: it must open it at run time"
    fi
done

# The names are the build's list of NVML calls (nvml_calls.txt, "NAME NEED" a
# line, made by CMake from nvml.h: the same list makes the loader's slots and
# the stand-in's nvml.def). The programs open the library at run time and
# import nothing of it.
nvidia_calls=$nvidia_build/common/nvml/nvml_calls.txt
[ -s "$nvidia_calls" ] || nvidia_fail "$nvidia_calls is missing (the native build makes it)"
nvidia_names=$(awk '{print $1}' "$nvidia_calls" | sort -u)
nvidia_optional=$(awk '$2 == "optional" {print $1}' "$nvidia_calls" | sort -u)
grep -qx nvmlInit_v2 <<<"$nvidia_names" || nvidia_fail "no nvmlInit_v2 in $nvidia_calls"
echo "== nvidia: the programs call $(wc -l <<<"$nvidia_names") NVML functions," \
    "$(wc -l <<<"$nvidia_optional") of them optional"
# The functions the 470 stand-in leaves out.
nvidia_r470_lacks=$(sed -n 's/^ *\(nvml[A-Za-z0-9_]*\);.*/\1/p' "$nvidia_r470_map" | sort -u)
[ -n "$nvidia_r470_lacks" ] || nvidia_fail "$nvidia_r470_map names no function"

# nvidia_library PACKAGE VERSION: the package under build/nvidia, unpacked;
# sets nvidia_lib to its libnvidia-ml.so.1.
nvidia_library() {
    nvidia_package=$1
    nvidia_version=$2
    nvidia_deb=$nvidia_dir/${nvidia_package}_${nvidia_version//:/%3a}_$(dpkg --print-architecture).deb
    if nvidia_is_package "$nvidia_deb"; then
        echo "== nvidia: $nvidia_package $nvidia_version from build/nvidia"
    else
        rm -f "$nvidia_deb"
        nvidia_download
        nvidia_is_package "$nvidia_deb" || nvidia_fail "the downloaded $nvidia_deb is not $nvidia_package $nvidia_version"
    fi
    rm -rf "$nvidia_dir/root-$nvidia_package"
    dpkg-deb -x "$nvidia_deb" "$nvidia_dir/root-$nvidia_package"
    nvidia_lib=$(find "$nvidia_dir/root-$nvidia_package" -name libnvidia-ml.so.1 -print -quit)
    [ -e "$nvidia_lib" ] || nvidia_fail "$(basename "$nvidia_deb") holds no libnvidia-ml.so.1"
    echo "== nvidia: $(basename "$(readlink -f "$nvidia_lib")"), needs: $(readelf -d "$nvidia_lib" |
        sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | xargs)"
}

# nvidia_symbols FIRST: every name the programs look up must exist in the
# library under exactly that name; for a library other than the FIRST
# (true/false), every needed one, and the optional ones it lacks must be
# those the 470 stand-in lacks.
nvidia_symbols() {
    local missing exports name
    exports=$(nm -D --defined-only "$nvidia_lib" | awk '{print $3}' | sed 's/@.*//' | sort -u)
    missing=$(comm -23 <(echo "$nvidia_names") <(echo "$exports"))
    if $1; then
        [ -z "$missing" ] || nvidia_fail "not exported by NVIDIA's $nvidia_version library:" "$missing"
        echo "== nvidia: every NVML function used is exported by NVIDIA's $nvidia_version library"
        return
    fi
    for name in $missing; do
        grep -qx "$name" <<<"$nvidia_optional" ||
            nvidia_fail "$name, which the programs need, is not exported by NVIDIA's $nvidia_version library"
    done
    [ "$missing" = "$nvidia_r470_lacks" ] ||
        nvidia_fail "the optional calls NVIDIA's $nvidia_version library lacks are not those $nvidia_r470_map leaves out;" \
            "the library lacks:" "$missing" "the map leaves out:" "$nvidia_r470_lacks"
    echo "== nvidia: NVIDIA's $nvidia_version library exports every needed call and" \
        "$(($(wc -l <<<"$nvidia_optional") - $(wc -l <<<"$missing"))) of the optional ones;" \
        "it lacks $(wc -l <<<"$missing"), as the 470 stand-in does"
}

# nvidia_devices: the NVIDIA device nodes and their /dev/char links, to see
# that the runs made none.
nvidia_devices() {
    ls -l /dev/nvidia* /dev/char/195:* 2>/dev/null || true
}

# nvidia_expect PROGRAM STATUS: runs PROGRAM against the library, in /, with
# its output in $nvidia_run/PROGRAM.{out,err}; stops unless it exits STATUS.
nvidia_expect() {
    local status=0
    (cd / && "${nvidia_as[@]}" env LD_LIBRARY_PATH="$nvidia_run/lib" "$nvidia_run/$1" \
        >"$nvidia_run/$1.out" 2>"$nvidia_run/$1.err") || status=$?
    [ "$status" -eq "$2" ] ||
        nvidia_fail "$1 against NVIDIA's library exited $status, not $2;" \
            "standard output:" "$(cat "$nvidia_run/$1.out")" "standard error:" "$(cat "$nvidia_run/$1.err")"
}

# nvidia_runs: both programs against the library, from a copy in a folder of
# their own that an unprivileged user can read.
nvidia_runs() {
    nvidia_run=$(mktemp -d)
    trap 'rm -rf "$nvidia_run"' EXIT
    chmod 755 "$nvidia_run"
    cp "$nvidia_build/report/Korvane" "$nvidia_build/metrics/korvane-metrics" "$nvidia_run/"
    mkdir "$nvidia_run/lib"
    cp -L "$nvidia_lib" "$nvidia_run/lib/libnvidia-ml.so.1"
    chmod -R a+rX "$nvidia_run"
    nvidia_as=(setpriv --no-new-privs)
    [ "$(id -u)" -eq 0 ] && nvidia_as+=(--reuid=65534 --regid=65534 --clear-groups)
    nvidia_before=$(nvidia_devices)

    nvidia_expect Korvane 1
    if ! echo "Failed During Library Initialize : Driver Not Loaded" | cmp -s - "$nvidia_run/Korvane.out" ||
        [ -s "$nvidia_run/Korvane.err" ]; then
        nvidia_fail "Korvane against NVIDIA's library without a driver printed" \
            "standard output:" "$(cat "$nvidia_run/Korvane.out")" "standard error:" "$(cat "$nvidia_run/Korvane.err")"
    fi
    echo "== nvidia: Korvane against $nvidia_version: $(cat "$nvidia_run/Korvane.out"), exit 1"

    nvidia_expect korvane-metrics 1
    if ! grep -qx 'korvane_up 0' "$nvidia_run/korvane-metrics.out" ||
        ! grep -Eq '^korvane_error_info\{(.*,)?error="Driver Not Loaded"[,}].* 1$' "$nvidia_run/korvane-metrics.out"; then
        nvidia_fail "korvane-metrics against NVIDIA's library without a driver gave no korvane_up 0" \
            "and Driver Not Loaded error; standard output:" "$(cat "$nvidia_run/korvane-metrics.out")"
    fi
    echo "== nvidia: korvane-metrics against $nvidia_version: korvane_up 0, $(grep '^korvane_error_info{' "$nvidia_run/korvane-metrics.out"), exit 1"
    if command -v promtool >/dev/null 2>&1; then
        promtool check metrics <"$nvidia_run/korvane-metrics.out" >"$nvidia_run/promtool" 2>&1 ||
            nvidia_fail "promtool check metrics:" "$(cat "$nvidia_run/promtool")"
        echo "== nvidia: promtool check metrics: no problem"
    fi

    [ "$(nvidia_devices)" = "$nvidia_before" ] ||
        nvidia_fail "the device nodes changed during the runs:" "before:" "$nvidia_before" "after:" "$(nvidia_devices)"
    rm -rf "$nvidia_run"
    trap - EXIT
}

mkdir -p "$nvidia_dir"
nvidia_first=true
for nvidia_entry in "${nvidia_libraries[@]}"; do
    read -r nvidia_package nvidia_version <<<"$nvidia_entry"
    nvidia_library "$nvidia_package" "$nvidia_version"
    nvidia_symbols $nvidia_first
    nvidia_first=false
    if [ -e /sys/module/nvidia ] || [ -e /proc/driver/nvidia ]; then
        echo "== nvidia: an NVIDIA driver is loaded here: the runs without one are left out"
    else
        nvidia_runs
    fi
done
