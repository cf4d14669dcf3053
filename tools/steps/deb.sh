# The Debian package, made by CPack from the native build (KORVANE_BUILD_DIR,
# default build/default), installed with dpkg, run from /usr/bin, and purged
# again, leaving the machine as it was: a korvane package installed before is
# put back where its .deb can be had (apt's cache or its archive), and left
# alone, with the step skipped, where it cannot. Needs root; skipped for
# other users.
#
# lintian checks the package first: no tag of any level (pedantic and info
# included) may be left but those its override file names with a reason.
#
# It is installed three times. First as an upgrade of a stand-in for the
# package before 1.0.0-2, whose korvane-metrics.timer an admin had enabled:
# no timer unit or wants link may be left, and the service must be
# enabled. Then as an upgrade of a stand-in for 1.0.0-2 (the package's own
# files with delay at /usr/bin/delay), whose /etc/default/korvane-metrics
# an admin had edited: the edit stays, /usr/bin/delay goes. Then, after a
# purge, as a new install beside Debian's own delay package (installed for
# the step from the archive when it is not there, and removed again), which
# owns /usr/bin/delay. The installed unit must pass systemd-analyze verify,
# and systemd-analyze security must rate its exposure 3.0 or lower. Last it
# is installed into and purged from another root with its maintainer
# scripts run outside it (DPKG_ROOT), leaving nothing here.
#
# The NVML programs are run twice: without any NVML on the machine Korvane
# must print "Library Not Found" and exit 1, korvane-metrics must answer
# --help and write korvane_up 0 with the error "Library Not Found" and exit
# 1; against NVIDIA's library unpacked by the nvidia step (when it ran)
# Korvane must report NVML's "Driver Not Loaded", as an unprivileged user
# (see nvidia.sh why).
#
# Last, the installed korvane-metrics serves plain HTTP without mapping
# libssl, libcrypto or the TLS module (read from /proc/PID/maps), and
# serves TLS through /usr/lib/korvane/korvane-metrics-tls.so.

deb_build=${KORVANE_BUILD_DIR:-build/default}
deb_textfile=/var/lib/prometheus/node-exporter/korvane.prom
deb_unit=/usr/lib/systemd/system/korvane-metrics.service
deb_enabled=/etc/systemd/system/multi-user.target.wants/korvane-metrics.service
deb_timer=/usr/lib/systemd/system/korvane-metrics.timer
deb_timer_link=/etc/systemd/system/timers.target.wants/korvane-metrics.timer
# What the package installs, and what installing and enabling it adds.
deb_installed=(/usr/bin/Korvane /usr/bin/korvane-delay /usr/bin/korvane-metrics
    /usr/lib/korvane/korvane-metrics-tls.so /usr/lib/korvane/korvane-metrics-podres "$deb_unit"
    /etc/default/korvane-metrics /usr/share/korvane/korvane.rules.yml
    /usr/share/korvane/grafana/korvane.json /usr/share/doc/korvane
    /usr/share/man/man1/Korvane.1.gz /usr/share/man/man1/korvane-metrics.1.gz
    /usr/share/man/man1/korvane-delay.1.gz /usr/share/lintian/overrides/korvane)
deb_files=("${deb_installed[@]}" /usr/lib/korvane "$deb_enabled" "$deb_timer" "$deb_timer_link"
    /etc/systemd/system/korvane-metrics.service
    /var/lib/systemd/deb-systemd-helper-enabled/korvane-metrics.service.dsh-also
    /var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants/korvane-metrics.service
    /var/lib/systemd/deb-systemd-helper-masked/korvane-metrics.service)
deb_max_exposure=3.0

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
    if [ -n "${deb_made_timer_link:-}" ]; then
        rm -f "$deb_timer_link"
    fi
    if [ -n "${deb_added_delay:-}" ]; then
        dpkg --purge delay >/dev/null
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

# deb_dpkg ARG...: dpkg with the ARGs, its output (deb-systemd-helper's
# "Created symlink" among it) shown only when it fails.
deb_dpkg() {
    dpkg "$@" >"$deb_work/dpkg.log" 2>&1 || deb_fail "dpkg $* failed:" "$(cat "$deb_work/dpkg.log")"
}

# deb_old_package DIR: a stand-in for korvane 1.0.0-1, which ran
# korvane-metrics from a timer: its two units and nothing else; prints its
# path.
deb_old_package() {
    local root=$1/old
    mkdir -p "$root/DEBIAN" "$root/usr/lib/systemd/system"
    printf '%s\n' '[Unit]' 'Description=Korvane metrics (1.0.0-1)' '[Service]' 'Type=oneshot' \
        'ExecStart=korvane-metrics --textfile /var/lib/prometheus/node-exporter/korvane.prom' \
        >"$root$deb_unit"
    printf '%s\n' '[Unit]' 'Description=Korvane metrics every 15 seconds (1.0.0-1)' \
        '[Timer]' 'OnCalendar=*-*-* *:*:00/15' '[Install]' 'WantedBy=timers.target' >"$root$deb_timer"
    printf '%s\n' 'Package: korvane' 'Version: 1.0.0-1' 'Architecture: all' \
        'Maintainer: Korvane maintainers <maintainers@korvane.invalid>' \
        'Description: Korvane 1.0.0-1 stand-in' >"$root/DEBIAN/control"
    dpkg-deb --root-owner-group --build "$root" "$1/korvane_1.0.0-1_all.deb" >/dev/null
    echo "$1/korvane_1.0.0-1_all.deb"
}

# deb_second_package PACKAGE DIR: a stand-in for korvane 1.0.0-2, made from
# PACKAGE: its files with delay at /usr/bin/delay, as 1.0.0-2 had it, and no
# manual pages; prints its path.
deb_second_package() {
    local root=$2/second
    dpkg-deb -R "$1" "$root"
    mv "$root/usr/bin/korvane-delay" "$root/usr/bin/delay"
    rm -r "$root/usr/share/man" "$root/usr/share/lintian"
    sed -i 's/^Version: .*/Version: 1.0.0-2/' "$root/DEBIAN/control"
    sed -i '/ usr\/share\/man\//d; / usr\/share\/lintian\//d; s/ usr\/bin\/korvane-delay$/ usr\/bin\/delay/' \
        "$root/DEBIAN/md5sums"
    dpkg-deb --root-owner-group --build "$root" "$2/korvane_1.0.0-2_amd64.deb" >/dev/null
    echo "$2/korvane_1.0.0-2_amd64.deb"
}

# deb_lintian PACKAGE: stops unless lintian leaves no tag but the overridden.
deb_lintian() {
    lintian --fail-on error,warning,info,pedantic --display-info --pedantic "$1" \
        >"$deb_work/lintian" 2>&1 || deb_fail "lintian:" "$(grep -v '^N:' "$deb_work/lintian")"
    echo "== deb: lintian --pedantic: no tag left but $(lintian --show-overrides --display-info \
        --pedantic "$1" 2>/dev/null | grep -c '^O:') overridden with their reasons"
}

# deb_check_installed WHAT: stops unless the package's files are in place,
# its service is enabled, /etc/default/korvane-metrics is its conffile, and
# no timer unit or link is left.
deb_check_installed() {
    local file
    for file in "${deb_installed[@]}"; do
        [ -e "$file" ] || deb_fail "$1: $file is not installed"
    done
    # deb-systemd-helper links to /lib/systemd/system, the same folder on a
    # merged /usr.
    [ -L "$deb_enabled" ] && [ "$(readlink -f "$deb_enabled")" = "$(readlink -f "$deb_unit")" ] ||
        deb_fail "$1: the service is not enabled ($deb_enabled: $(readlink "$deb_enabled"))"
    dpkg-query -W -f='${Conffiles}\n' korvane | grep -q '^ /etc/default/korvane-metrics ' ||
        deb_fail "$1: /etc/default/korvane-metrics is not a conffile"
    for file in "$deb_timer" "$deb_timer_link"; do
        if [ -e "$file" ] || [ -L "$file" ]; then deb_fail "$1: $file is left"; fi
    done
}

# deb_listen NAME CONFIG SCHEME: starts the installed korvane-metrics on
# 127.0.0.1 with the web configuration CONFIG (none if empty), waits until
# it serves SCHEME, prints the OpenSSL libraries and the TLS module it maps
# (one line each, from /proc/PID/maps), then stops it.
deb_listen() {
    local args=(--web.listen-address 127.0.0.1:0) pid
    [ -z "$2" ] || args+=(--web.config.file "$2")
    (cd / && exec /usr/bin/korvane-metrics "${args[@]}") >"$deb_work/$1.log" 2>&1 &
    pid=$!
    for _ in $(seq 100); do
        grep -q "serving $3://" "$deb_work/$1.log" && break
        sleep 0.1
    done
    grep -q "serving $3://" "$deb_work/$1.log" ||
        { kill "$pid"; deb_fail "korvane-metrics ($1) did not serve $3:" "$(cat "$deb_work/$1.log")"; }
    grep -o '/[^ ]*\(libssl\|libcrypto\|korvane-metrics-tls\)[^ ]*' "/proc/$pid/maps" | sort -u || true
    kill "$pid"
    wait "$pid" || true
}

# deb_check_tls: the installed program maps no OpenSSL without TLS, and
# with TLS serves through the module in /usr/lib/korvane.
deb_check_tls() {
    openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost \
        -keyout "$deb_work/k.pem" -out "$deb_work/c.pem" >/dev/null 2>&1 ||
        deb_fail "openssl could not make a certificate"
    printf 'tls_server_config:\n  cert_file: %s\n  key_file: %s\n' "$deb_work/c.pem" \
        "$deb_work/k.pem" >"$deb_work/tls.yml"
    local plain tls
    plain=$(deb_listen plain "" http)
    [ -z "$plain" ] || deb_fail "korvane-metrics without TLS maps:" "$plain"
    tls=$(deb_listen tls "$deb_work/tls.yml" https)
    grep -qx /usr/lib/korvane/korvane-metrics-tls.so <<<"$tls" ||
        deb_fail "korvane-metrics with TLS maps no /usr/lib/korvane/korvane-metrics-tls.so:" "$tls"
    echo "== deb: korvane-metrics maps no OpenSSL without TLS; with TLS it serves https" \
        "through /usr/lib/korvane/korvane-metrics-tls.so"
}

# deb_purge: the package purged; stops unless nothing of it is left.
deb_purge() {
    deb_dpkg --purge korvane
    [ -z "$(deb_installed)" ] || deb_fail "korvane is still installed after dpkg --purge"
    [ -z "$(deb_left)" ] || deb_fail "left on the machine after dpkg --purge:" "$(deb_left)"
}

deb_step() {
    need_packages dpkg-dev file util-linux systemd lintian openssl
    deb_work=$(mktemp -d)
    chmod 755 "$deb_work"
    deb_before_file=
    deb_made_timer_link=
    deb_added_delay=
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

    deb_lintian "$package"
    python3 tools/lib/check_package_facts.py "$package" "$PWD" ||
        deb_fail "the pages' package facts above are not the package's: correct the pages"
    trap deb_restore EXIT
    local contents
    contents=$(dpkg-deb -c "$package" | awk '{print $6}' | grep -v '/$' | sort | xargs)
    echo "== deb: contents: $contents"

    # The upgrade from the timer's package, its timer enabled by an admin.
    if [ -n "$(deb_installed)" ]; then
        deb_dpkg --purge korvane
    fi
    deb_dpkg -i "$(deb_old_package "$deb_work")"
    mkdir -p "$(dirname "$deb_timer_link")"
    if ! [ -L "$deb_timer_link" ]; then
        ln -s "$deb_timer" "$deb_timer_link"
        deb_made_timer_link=1
    fi
    deb_dpkg -i "$package"
    deb_check_installed "upgrade from 1.0.0-1"
    echo "== deb: upgrade from 1.0.0-1 with its timer enabled: no timer left, the service enabled"
    deb_purge

    # The upgrade from 1.0.0-2, its options edited by an admin.
    deb_dpkg -i "$(deb_second_package "$package" "$deb_work")"
    echo '# edited by the admin' >>/etc/default/korvane-metrics
    deb_dpkg -i "$package"
    deb_check_installed "upgrade from 1.0.0-2"
    grep -qx '# edited by the admin' /etc/default/korvane-metrics ||
        deb_fail "upgrade from 1.0.0-2: the admin's /etc/default/korvane-metrics was replaced"
    ! [ -e /usr/bin/delay ] || deb_fail "upgrade from 1.0.0-2: /usr/bin/delay is left"
    echo "== deb: upgrade from 1.0.0-2: the admin's options kept, /usr/bin/delay gone," \
        "/usr/bin/korvane-delay there"
    deb_purge

    # A new install beside Debian's delay.
    if ! dpkg-query -W -f='${Status}\n' delay 2>/dev/null | grep -q 'install ok installed'; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq delay >"$deb_work/apt.log" 2>&1 ||
            deb_fail "apt-get install delay failed:" "$(cat "$deb_work/apt.log")"
        deb_added_delay=1
    fi
    deb_dpkg -i "$package"
    deb_check_installed "new install"
    [ "$(dpkg-query -S /usr/bin/delay)" = "delay: /usr/bin/delay" ] ||
        deb_fail "/usr/bin/delay is not Debian's delay's: $(dpkg-query -S /usr/bin/delay)"
    deb_run=()
    deb_check /usr/bin/korvane-delay 0 "$deb_work/delay" 0
    echo "== deb: new install beside Debian's delay $(dpkg-query -W -f='${Version}' delay):" \
        "the service enabled, /etc/default/korvane-metrics a conffile, korvane-delay runs"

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
    deb_check_tls

    systemd-analyze verify "$deb_unit" >"$deb_work/verify" 2>&1 ||
        deb_fail "systemd-analyze verify of the installed unit:" "$(cat "$deb_work/verify")"
    echo "== deb: systemd-analyze verify: the installed unit is valid"
    local exposure
    systemd-analyze security --offline=true --no-pager "$deb_unit" >"$deb_work/security" 2>&1 ||
        deb_fail "systemd-analyze security failed:" "$(cat "$deb_work/security")"
    exposure=$(sed -n 's/^.*Overall exposure level for korvane-metrics\.service: \([0-9.]*\) .*$/\1/p' \
        "$deb_work/security")
    [ -n "$exposure" ] || deb_fail "no exposure level from systemd-analyze security:" "$(cat "$deb_work/security")"
    awk -v e="$exposure" -v max="$deb_max_exposure" 'BEGIN { exit !(e <= max) }' ||
        deb_fail "exposure level $exposure is above $deb_max_exposure:" "$(grep '✗' "$deb_work/security")"
    echo "== deb: systemd-analyze security: exposure level $exposure (at most $deb_max_exposure)"

    deb_purge
    echo "== deb: purged: no file of it is left"

    # Into another root with its scripts run outside it (DPKG_ROOT set, as
    # for a bootstrap): the files land there, and nothing of this machine's
    # systemd state is touched by install or purge.
    local other=$deb_work/other-root
    mkdir -p "$other/var/lib/dpkg/info" "$other/var/lib/dpkg/updates"
    touch "$other/var/lib/dpkg/status"
    deb_dpkg --root="$other" --force-script-chrootless --force-depends --log=/dev/null -i "$package"
    [ -x "$other/usr/bin/korvane-metrics" ] || deb_fail "DPKG_ROOT: nothing installed into $other"
    [ -z "$(deb_left)" ] || deb_fail "DPKG_ROOT: an install elsewhere left here:" "$(deb_left)"
    deb_dpkg --root="$other" --force-script-chrootless --force-depends --log=/dev/null --purge korvane
    [ -z "$(deb_left)" ] || deb_fail "DPKG_ROOT: a purge elsewhere left here:" "$(deb_left)"
    echo "== deb: installed into and purged from another root (DPKG_ROOT): this machine untouched"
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
