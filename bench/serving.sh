# shellcheck shell=bash disable=SC2154 # the variables named below are bench/run's
# Serving side by side, sourced by bench/run: korvane-metrics' long-running
# listener against Debian's node_exporter serving korvane-metrics' own
# textfile of the same host (the textfile collector alone), plain, gzip and
# TLS at 1, 8 and 64 kept-alive clients. Both servers are pinned to the same
# CPUs with taskset, the load client (bench/serve_load.cpp) to others. Each
# cell has fresh servers and asks for at most serving_scrapes answers over
# serving_seconds; the answers in flight then are read to their end, so the
# server's CPU time (utime + stime from /proc/PID/stat) counts only whole
# answers. Resident set: the median of VmRSS sampled every 100 ms under
# load, and VmHWM.
#
# Uses bench/run's metrics, standin_env, results, quick, idle, serve_load,
# host_scenario, end_idle, fail and group; writes results/serving.tsv, which
# serving_table prints.

serving_node_exporter=/usr/bin/prometheus-node-exporter
serving_korvane_pid=
serving_node_pid=
serving_client_pid=

serving_packages() { # installs node_exporter (as root), and stops the service the package starts
    local fresh=0
    dpkg-query -W -f='${Status}' prometheus-node-exporter 2>/dev/null | grep -q "install ok installed" ||
        fresh=1
    need_packages prometheus-node-exporter openssl curl
    if [ "$fresh" -eq 1 ] && command -v invoke-rc.d >/dev/null 2>&1; then
        invoke-rc.d --quiet prometheus-node-exporter stop >/dev/null 2>&1 || true
    fi
    [ -x "$serving_node_exporter" ] || fail "$serving_node_exporter is missing"
}

end_serving() {
    local p
    for p in "$serving_client_pid" "$serving_korvane_pid" "$serving_node_pid"; do
        [ -n "$p" ] || continue
        kill -TERM "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
    serving_client_pid=
    serving_korvane_pid=
    serving_node_pid=
}

# serving_cpus_pick: sets serving_cpus (the servers) and serving_client_cpus
# (the client) from the CPUs this run may use: the servers on the last one
# unless --serving-cpus named them, the client on up to two others.
serving_cpus_pick() {
    local allowed
    allowed=$(python3 -c 'import os; print(" ".join(map(str, sorted(os.sched_getaffinity(0)))))')
    if [ -z "${serving_cpus:-}" ]; then
        serving_cpus=${allowed##* }
    fi
    serving_client_cpus=$(python3 -c '
import os, sys
def parse(text):
    cpus = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus
servers = parse(sys.argv[1])
others = [c for c in sorted(os.sched_getaffinity(0), reverse=True) if c not in servers]
print(",".join(map(str, sorted(others[:2]))) if others else sys.argv[1])' "$serving_cpus") ||
        fail "--serving-cpus: not a CPU list: $serving_cpus"
}

# serving_free_port: a loopback port that was free a moment ago
serving_free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# serving_start_korvane SCENARIO LOG [ARG ...]: korvane-metrics' long run,
# pinned, on a port of its own choice; sets serving_korvane_pid and
# serving_korvane_port.
serving_start_korvane() {
    local scheme=http
    [[ " ${*:3} " == *" --web.config.file "* ]] && scheme=https
    # taskset and env exec the program: $! is its pid.
    taskset -c "$serving_cpus" env ${standin_env[@]+"${standin_env[@]}"} NVML_STANDIN_SCENARIO="$1" \
        "$metrics" --poll-interval 1s --web.listen-address 127.0.0.1:0 "${@:3}" \
        </dev/null >/dev/null 2>"$2" &
    serving_korvane_pid=$!
    serving_korvane_port=
    # LOG is new (each start has its own), so no earlier run's port is read.
    for _ in $(seq 200); do
        serving_korvane_port=$(sed -n "s|.*serving $scheme://127.0.0.1:\([0-9]*\).*|\1|p" "$2" | head -n 1)
        [ -n "$serving_korvane_port" ] && return 0
        kill -0 "$serving_korvane_pid" 2>/dev/null || break
        sleep 0.1
    done
    fail "korvane-metrics did not serve: $(cat "$2")"
}

# serving_start_node TEXTFILE_DIR LOG [ARG ...]: node_exporter with the
# textfile collector alone, pinned, on a free port (tried again when another
# program took it meanwhile); sets serving_node_pid and serving_node_port.
serving_start_node() {
    local try scheme=http
    [[ " ${*:3} " == *" --web.config.file="* ]] && scheme=https
    for try in 1 2 3 4 5; do
        serving_node_port=$(serving_free_port)
        taskset -c "$serving_cpus" "$serving_node_exporter" \
            --web.listen-address="127.0.0.1:$serving_node_port" \
            --collector.disable-defaults --collector.textfile \
            --collector.textfile.directory="$1" "${@:3}" </dev/null >/dev/null 2>"$2" &
        serving_node_pid=$!
        for _ in $(seq 100); do
            curl -skf --max-time 60 -o /dev/null "$scheme://127.0.0.1:$serving_node_port/metrics" && return 0
            kill -0 "$serving_node_pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -TERM "$serving_node_pid" 2>/dev/null || true
        wait "$serving_node_pid" 2>/dev/null || true
        serving_node_pid=
    done
    fail "node_exporter did not serve after $try tries: $(cat "$2")"
}

# serving_ready SCHEME PORT OUT: true once /metrics answers 200 (into OUT),
# within 30 s
serving_ready() {
    for _ in $(seq 300); do
        curl -sk --max-time 60 -f -o "$3" "$1://127.0.0.1:$2/metrics" && return 0
        sleep 0.1
    done
    return 1
}

# serving_cell SERVER MODE CLIENTS PORT PID: one cell, its line appended to
# serving.tsv: server mode clients, then the client's figures.
serving_cell() {
    local flags=() out=$results/serving/cell.txt status=0
    case "$2" in
    gzip) flags=(--gzip) ;;
    tls) flags=(--tls) ;;
    esac
    echo "   $1, $2, $3 clients" >&2
    # In the background, so that a signal is handled at once.
    taskset -c "$serving_client_cpus" "$serve_load" "${flags[@]}" "$4" "$5" "$3" \
        "$serving_scrapes" "$serving_seconds" >"$out" &
    serving_client_pid=$!
    wait "$serving_client_pid" || status=$?
    serving_client_pid=
    [ "$status" -eq 0 ] || fail "$1 $2 at $3 clients: $(cat "$out")"
    echo "$1 $2 $3 $(cat "$out")" >>"$results/serving.tsv"
}

serving_side_by_side() {
    local dir=$results/serving mode clients
    serving_devices=8
    serving_per=1000
    serving_seconds=15
    serving_scrapes=2000
    if [ "$quick" -eq 1 ]; then
        serving_devices=1
        serving_per=100
        serving_seconds=1
        serving_scrapes=100
    fi
    serving_cpus_pick
    serving_version=$("$serving_node_exporter" --version 2>&1 | sed -n 's/^node_exporter, version \([^ ]*\).*/\1/p')
    echo "== serving side by side: korvane-metrics and node_exporter ${serving_version:-?}" \
        "at $serving_devices devices × $(group "$serving_per") processes, servers on CPU $serving_cpus" >&2
    rm -rf "$dir"
    mkdir -p "$dir/korvane" "$dir/node" "$dir/textfile"
    : >"$results/serving.tsv"
    # A live process of its own for every GPU process (each watched by a
    # pidfd of korvane-metrics' own), none shared between devices.
    local live=$((serving_devices * serving_per))
    idle_pids=$dir/idle.pids
    coproc IDLE { exec "$idle" "$idle_pids"; }
    # shellcheck disable=SC2034,SC2153 # end_idle ends it; IDLE_PID is set by coproc
    idle_pid=$IDLE_PID
    echo "$live" >&"${IDLE[1]}"
    read -r got <&"${IDLE[0]}" || fail "the idle processes did not start"
    [ "$got" -eq "$live" ] || fail "only $got of $live idle processes started"
    sleep 1 # let every child reach pause()
    host_scenario "$serving_devices" "$serving_per" >"$dir/host.scenario"
    openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 \
        -keyout "$dir/key.pem" -out "$dir/cert.pem" >/dev/null 2>&1 || fail "openssl could not make a certificate"
    for server in korvane node; do
        cp "$dir/key.pem" "$dir/cert.pem" "$dir/$server/"
        printf 'tls_server_config:\n  cert_file: %s\n  key_file: %s\n' \
            "$dir/$server/cert.pem" "$dir/$server/key.pem" >"$dir/$server/web.yml"
    done

    # The textfile node_exporter serves: the long run's own of the same host,
    # written at its start (the interval is longer than the run).
    serving_start_korvane "$dir/host.scenario" "$dir/korvane-textfile.log" \
        --textfile "$dir/korvane.prom" --textfile.interval 1h
    for _ in $(seq 300); do
        [ -s "$dir/korvane.prom" ] && break
        sleep 0.1
    done
    [ -s "$dir/korvane.prom" ] || fail "korvane-metrics wrote no textfile: $(cat "$dir/korvane-textfile.log")"
    cp "$dir/korvane.prom" "$dir/textfile/korvane.prom"
    end_serving

    local korvane_args node_args scheme
    for mode in plain gzip tls; do
        korvane_args=()
        node_args=()
        scheme=http
        if [ "$mode" = tls ]; then
            korvane_args=(--web.config.file "$dir/korvane/web.yml")
            node_args=(--web.config.file="$dir/node/web.yml")
            scheme=https
        fi
        for clients in 1 8 64; do
            # Fresh servers for every cell, so that each cell's memory is its
            # own (Go keeps the heap of a busier cell for minutes).
            serving_start_korvane "$dir/host.scenario" "$dir/korvane-$mode-$clients.log" "${korvane_args[@]}"
            serving_ready "$scheme" "$serving_korvane_port" "$dir/korvane.txt" ||
                fail "korvane-metrics did not answer 200: $(cat "$dir/korvane-$mode-$clients.log")"
            sleep 1.5 # past the first polls
            serving_cell korvane "$mode" "$clients" "$serving_korvane_port" "$serving_korvane_pid"
            end_serving
            serving_start_node "$dir/textfile" "$dir/node-$mode-$clients.log" "${node_args[@]}"
            serving_ready "$scheme" "$serving_node_port" "$dir/node.txt" ||
                fail "node_exporter did not answer 200: $(cat "$dir/node-$mode-$clients.log")"
            grep -qx 'node_textfile_scrape_error 0' "$dir/node.txt" ||
                fail "node_exporter could not read korvane-metrics' textfile: $(grep textfile "$dir/node.txt")"
            grep -qx 'korvane_up 1' "$dir/node.txt" || fail "node_exporter serves no korvane_up 1"
            serving_cell node "$mode" "$clients" "$serving_node_port" "$serving_node_pid"
            end_serving
        done
    done
    end_idle
    serving_textfile_bytes=$(wc -c <"$dir/textfile/korvane.prom")
}

# serving_table: the side-by-side table from serving.tsv
serving_table() {
    local f=$results/serving.tsv
    [ -s "$f" ] || { echo "  not measured"; return; }
    # field SERVER MODE CLIENTS NAME: a figure of one cell
    field() {
        awk -v s="$1" -v m="$2" -v c="$3" -v k="$4" '$1 == s && $2 == m && $3 == c {
            for (i = 4; i < NF; i++) if ($i == k) print $(i + 1) }' "$f"
    }
    echo "Serving side by side: korvane-metrics (its long run, --poll-interval 1s, defaults otherwise)"
    echo "  and node_exporter ${serving_version:-?} (Debian; --collector.disable-defaults --collector.textfile,"
    echo "  defaults otherwise) serving korvane-metrics' textfile of the same host ($(group "$serving_textfile_bytes") bytes),"
    echo "  the GPU stand-in at $serving_devices GPU(s) x $(group "$serving_per") processes; both servers pinned to CPU $serving_cpus,"
    echo "  the client (bench/serve_load.cpp, kept-alive connections) to $serving_client_cpus. A cell: at most"
    echo "  $(group "$serving_scrapes") scrapes in $serving_seconds s, the answers in flight then read to the end."
    echo "  Answer sizes, plain: korvane-metrics $(group "$(field korvane plain 1 bytes_per_scrape)") bytes," \
        "node_exporter $(group "$(field node plain 1 bytes_per_scrape)");" \
        "gzip $(group "$(field korvane gzip 1 bytes_per_scrape)") and $(group "$(field node gzip 1 bytes_per_scrape)")"
    echo "  CPU-s/1k: the server's utime + stime per 1,000 whole answers; RSS: median VmRSS under load,"
    echo "  peak: VmHWM of the cell; 503: answers refused past --web.max-requests (40 in both)"
    local fmt='  %-5s %7s | %9s %9s %7s %7s %5s | %9s %9s %7s %7s %5s\n'
    # shellcheck disable=SC2059
    printf "$fmt" "" "" "korvane-" "metrics" "" "" "" "node_" "exporter" "" "" ""
    # shellcheck disable=SC2059
    printf "$fmt" "mode" "clients" "CPU-s/1k" "scrapes/s" "RSS MiB" "peak" "503" \
        "CPU-s/1k" "scrapes/s" "RSS MiB" "peak" "503"
    for mode in plain gzip tls; do
        for clients in 1 8 64; do
            local row=() server n s cpu rss hwm refused
            for server in korvane node; do
                read -r n s cpu rss hwm refused < <(awk -v sv="$server" -v m="$mode" -v c="$clients" \
                    '$1 == sv && $2 == m && $3 == c {
                        for (i = 4; i < NF; i++) v[$i] = $(i + 1)
                        print v["scrapes"], v["seconds"], v["cpu_s"], v["rss_kib"], v["hwm_kib"], v["refused"] }' "$f")
                if [ -z "${n:-}" ] || [ "$n" -eq 0 ]; then
                    row+=(- - - - -)
                    continue
                fi
                row+=("$(awk -v c="$cpu" -v n="$n" 'BEGIN { printf "%.3f", c * 1000 / n }')"
                    "$(awk -v n="$n" -v s="$s" 'BEGIN { printf "%.1f", n / s }')"
                    "$(awk -v k="$rss" 'BEGIN { printf "%.1f", k / 1024 }')"
                    "$(awk -v k="$hwm" 'BEGIN { printf "%.1f", k / 1024 }')"
                    "$refused")
            done
            # shellcheck disable=SC2059
            printf "$fmt" "$mode" "$clients" "${row[@]}"
        done
    done
}
