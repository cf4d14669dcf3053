# The Debian package, made by CPack from the native build (KORVANE_BUILD_DIR,
# default build/default), installed with dpkg, run from /usr/bin, and purged
# again, leaving the machine as it was: a korvane package installed before is
# put back where its .deb can be had (apt's cache or its archive), and left
# alone, with the step skipped, where it cannot. Needs root; skipped for
# other users.
#
# The NVML programs are run twice: without any NVML on the machine Korvane
# must print "Library Not Found" and exit 1, korvane-metrics must answer
# --help and write korvane_up 0 with the error "Library Not Found" and exit
# 1; against NVIDIA's library unpacked by the nvidia step (when it ran)
# Korvane must report NVML's "Driver Not Loaded", as an unprivileged user
# (see nvidia.sh why).

deb_build=${KORVANE_BUILD_DIR:-build/default}
deb_textfile=/var/lib/prometheus/node-exporter/korvane.prom
deb_files=(/usr/bin/Korvane /usr/bin/delay /usr/bin/korvane-metrics
    /usr/lib/systemd/system/korvane-metrics.service /usr/lib/systemd/system/korvane-metrics.timer
    /usr/share/doc/korvane /etc/systemd/system/timers.target.wants/korvane-metrics.timer)

# deb_fail MESSAGE...: says what went wrong and stops the run.
deb_fail() {
    printf 'deb: %s\n' "$@" >&2
    exit 1
}

# deb_installed: the installed korvane's version, or nothing.
deb_installed() {
    { dpkg-query -W -f='${Status} ${Version}\n' korvane 2>/dev/null || true; } |
        sed -n 's/^install ok installed //p'
}

# deb_previous VERSION DIR: a .deb of the korvane VERSION installed before,
# copied into DIR from apt's cache or downloaded from its archive; prints
# its path, or nothing.
deb_previous() {
    local file
    for file in /var/cache/apt/archives/korvane_"${1//:/%3a}"_*.deb; do
        if [ -f "$file" ]; then
            cp "$file" "$2/" && echo "$2/$(basename "$file")"
            return 0
        fi
    done
    if (cd "$2" && apt-get -qq download "korvane=$1") >/dev/null 2>&1; then
        ls "$2"/korvane_*.deb
    fi
}

# deb_left: which of the package's files are on the machine.
deb_left() {
    local file
    for file in "${deb_files[@]}"; do
        if [ -e "$file" ] || [ -L "$file" ]; then echo "$file"; fi
    done
}

# deb_restore: the machine as it was: the package purged, the one installed
# before put back, and the metrics file, which removal deletes, back too.
deb_restore() {
    if [ -n "$(deb_installed)" ]; then
        dpkg --purge korvane >/dev/null
    fi
    if [ -n "${deb_before_file:-}" ]; then
        dpkg -i "$deb_before_file" >/dev/null
    fi
    if [ -f "$deb_work/korvane.prom" ]; then
        cp -p "$deb_work/korvane.prom" "$deb_textfile"
    fi
    rm -rf "$deb_work"
}

# deb_check PROGRAM STATUS OUTPUT [ARG...]: runs PROGRAM with the ARGs and
# $deb_run's command before it; stops unless it exits STATUS; its standard
# output and error go to OUTPUT.
deb_check() {
    local status=0
    (cd / && "${deb_run[@]}" "$1" "${@:4}" >"$3" 2>&1) || status=$?
    [ "$status" -eq "$2" ] || deb_fail "$1 exited $status, not $2:" "$(cat "$3")"
}

deb_step() {
    need_packages dpkg-dev file util-linux
    deb_work=$(mktemp -d)
    chmod 755 "$deb_work"
    deb_before_file=
    local before package
    before=$(deb_installed)
    if [ -n "$before" ]; then
        deb_before_file=$(deb_previous "$before" "$deb_work")
        if [ -z "$deb_before_file" ]; then
            rm -rf "$deb_work"
            echo "== deb: korvane $before is installed here and its .deb is nowhere to be had:" \
                "left as it is, and the install test skipped"
            return 0
        fi
        echo "== deb: korvane $before is installed here: it is put back afterwards"
    fi

    if [ -f "$deb_textfile" ]; then
        cp -p "$deb_textfile" "$deb_work/korvane.prom"
    fi

    echo "== deb: cpack -G DEB in $deb_build"
    rm -rf "$deb_build/package-deb"
    (cd "$deb_build" && cpack -G DEB -B package-deb >"$deb_work/cpack.log" 2>&1) ||
        deb_fail "cpack -G DEB failed:" "$(cat "$deb_work/cpack.log")"
    package=$(ls "$deb_build"/package-deb/korvane_*.deb)
    echo "== deb: $(basename "$package"): $(dpkg-deb -f "$package" Depends Recommends | xargs)"

    trap deb_restore EXIT
    dpkg -i "$package" >/dev/null
    local file
    for file in "${deb_files[@]:0:5}"; do
        [ -e "$file" ] || deb_fail "$file is not installed"
    done

    local libraries nvml status program
    libraries=$(ldconfig -p)
    if grep -q 'libnvidia-ml\.so\.1 ' <<<"$libraries"; then
        # A host with the driver's library: the programs run as they are.
        deb_run=()
        deb_check /usr/bin/korvane-metrics 0 "$deb_work/version" --version
        status=0
        /usr/bin/Korvane >"$deb_work/korvane" 2>&1 || status=$?
        [ "$status" -le 1 ] || deb_fail "/usr/bin/Korvane exited $status:" "$(cat "$deb_work/korvane")"
        echo "== deb: /usr/bin/Korvane with this host's NVML: exit $status, $(head -n 1 "$deb_work/korvane")"
    else
        # No NVML: both NVML programs start and say so.
        deb_run=()
        deb_check /usr/bin/Korvane 1 "$deb_work/Korvane"
        echo "Failed During Library Initialize : Library Not Found" | cmp -s - "$deb_work/Korvane" ||
            deb_fail "/usr/bin/Korvane without NVML printed:" "$(cat "$deb_work/Korvane")"
        echo "== deb: /usr/bin/Korvane without NVML: $(cat "$deb_work/Korvane"), exit 1"
        deb_check /usr/bin/korvane-metrics 0 "$deb_work/help" --help
        grep -q '^Usage: korvane-metrics ' "$deb_work/help" ||
            deb_fail "/usr/bin/korvane-metrics --help without NVML printed:" "$(cat "$deb_work/help")"
        deb_check /usr/bin/korvane-metrics 1 "$deb_work/korvane-metrics"
        if ! grep -qx 'korvane_up 0' "$deb_work/korvane-metrics" ||
            ! grep -qx 'korvane_error_info{call="nvmlInit_v2",error="Library Not Found",gpu=""} 1' \
                "$deb_work/korvane-metrics"; then
            deb_fail "/usr/bin/korvane-metrics without NVML gave no korvane_up 0 and Library Not Found:" \
                "$(cat "$deb_work/korvane-metrics")"
        fi
        echo "== deb: /usr/bin/korvane-metrics without NVML: --help works; korvane_up 0," \
            "Library Not Found, exit 1"
        # With NVIDIA's library from the nvidia step, else the build's
        # stand-in (which answers --version only here).
        nvml=$(find build/nvidia/root -name libnvidia-ml.so.1 -print -quit 2>/dev/null || true)
        [ -n "$nvml" ] || nvml=$deb_build/tests/gpu_standin/libnvidia-ml.so.1
        mkdir "$deb_work/lib"
        cp -L "$nvml" "$deb_work/lib/libnvidia-ml.so.1"
        chmod -R a+rX "$deb_work/lib"
        deb_run=(setpriv --reuid=65534 --regid=65534 --clear-groups --no-new-privs
            env LD_LIBRARY_PATH="$deb_work/lib")
        deb_check /usr/bin/korvane-metrics 0 "$deb_work/version" --version
        if [[ $nvml == build/nvidia/* ]]; then
            deb_check /usr/bin/Korvane 1 "$deb_work/korvane"
            echo "Failed During Library Initialize : Driver Not Loaded" | cmp -s - "$deb_work/korvane" ||
                deb_fail "/usr/bin/Korvane against NVIDIA's library printed:" "$(cat "$deb_work/korvane")"
            echo "== deb: /usr/bin/Korvane against NVIDIA's library: $(cat "$deb_work/korvane")"
        fi
    fi
    echo "== deb: /usr/bin/korvane-metrics --version: $(cat "$deb_work/version")"

    if command -v systemd-analyze >/dev/null 2>&1; then
        systemd-analyze verify /usr/lib/systemd/system/korvane-metrics.timer \
            /usr/lib/systemd/system/korvane-metrics.service >"$deb_work/verify" 2>&1 ||
            deb_fail "systemd-analyze verify of the installed units:" "$(cat "$deb_work/verify")"
        echo "== deb: systemd-analyze verify: the installed units are valid"
    fi

    dpkg --purge korvane >/dev/null
    [ -z "$(deb_installed)" ] || deb_fail "korvane is still installed after dpkg --purge"
    [ -z "$(deb_left)" ] || deb_fail "left on the machine after dpkg --purge:" "$(deb_left)"
    echo "== deb: purged: no file of it is left"
    deb_restore
    trap - EXIT
    if [ -n "$before" ]; then
        [ "$(deb_installed)" = "$before" ] || deb_fail "korvane $before could not be put back"
        echo "== deb: korvane $before put back"
    fi
}

if [ "$(id -u)" -ne 0 ]; then
    echo "== deb: installing the package needs root: skipped"
else
    deb_step
fi
