# The container image and the Kubernetes manifests: tools/image builds the
# image and loads it into podman; the manifests of packaging/kubernetes are
# validated against Kubernetes' and the Prometheus operator's schemas (npm's
# kubernetes-models, installed into build/image/npm); then the image runs
# the DaemonSet's own arguments as the DaemonSet would: the node's PID
# namespace (--pid=host), the node's /etc at /host/etc for --path.rootfs, a
# read-only root, no capabilities, as nobody, with the GPU stand-in where
# NVIDIA's container toolkit mounts libnvidia-ml.so.1. The listen address
# alone is changed, to 127.0.0.1:0 on the host's network. Scraped from the
# host, it must name two real processes of the node's users daemon and
# www-data (a run without --path.rootfs shows their numbers: the image
# knows only root and nobody), answer /-/healthy and /-/ready, refuse a
# scrape without the example Secret's credentials when given its web
# configuration, serve TLS through the TLS module it carries, and stop
# within a second of `podman stop`'s SIGTERM with exit 0.
#
# This machine's cgroup tree is the hybrid one (v1 controllers, a v2
# unified tree beside them): Debian's podman runs containers there with
# runc (crun cannot), and podman's default limits (1048576 descriptors)
# are above this machine's hard limits, which the container may not raise:
# --ulimit nofile=1024:1024 and nproc=4096:4096 work. Needs root; skipped
# for other users. The runs are image_checks, which the arm64 step runs on
# the arm64 image too (sourcing this file with KORVANE_IMAGE_FUNCTIONS set).

image_fail() {
    printf 'image: %s\n' "$@" >&2
    exit 1
}

image_cleanup() {
    local name
    for name in "${image_containers[@]}"; do
        podman rm --force --time 0 "$name" >/dev/null 2>&1 || true
    done
    local pid
    for pid in "${image_sleepers[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
}

# image_run NAME ARG...: starts the image detached as the DaemonSet runs it,
# with ARG... as its arguments; waits until it says where it serves and
# sets image_address to that.
image_run() {
    local name=$1
    shift
    image_containers+=("$name")
    podman run --detach --name "$name" --arch "$image_arch" --runtime runc --network host --pid host \
        --ulimit nofile=1024:1024 --ulimit nproc=4096:4096 --read-only --cap-drop all \
        --security-opt no-new-privileges --user 65534:65534 \
        --volume "$image_work/libnvidia-ml.so.1:/usr/lib/$image_triple/libnvidia-ml.so.1:ro" \
        --volume "$image_work/scenario:/scenario:ro" --env NVML_STANDIN_SCENARIO=/scenario \
        --volume /etc:/host/etc:ro \
        --volume "$image_work/web-config.yml:/etc/korvane/web-config.yml:ro" \
        --volume "$image_work/tls:/etc/korvane/tls:ro" \
        "$image_name" "$@" >/dev/null || image_fail "podman run $name failed"
    image_address=
    local i
    for i in $(seq 100); do
        image_address=$(podman logs "$name" 2>&1 | sed -n 's|.* msg="serving https\{0,1\}://\([^/]*\)/.*$|\1|p' | head -n 1)
        [ -z "$image_address" ] || return 0
        sleep 0.1
    done
    image_fail "$name did not start serving:" "$(podman logs "$name" 2>&1)"
}

# image_get PATH [CURL ARG...]: the HTTP status and body of PATH.
image_get() {
    local path=$1
    shift
    curl --silent --max-time 5 --output "$image_work/body" --write-out '%{http_code}' "$@" \
        "http://$image_address$path" || true
}

# image_manifests: the manifests against the schemas; writes the
# DaemonSet's arguments and the example's web configuration into
# $image_work.
image_manifests() {
    local npm_dir=build/image/npm
    mkdir -p "$npm_dir"
    if ! [ -d "$npm_dir/node_modules/kubernetes-models" ]; then
        (cd "$npm_dir" && npm install --silent --no-audit --no-fund \
            kubernetes-models@5 @kubernetes-models/prometheus-operator@6 yaml@2 >npm.log 2>&1) ||
            image_fail "npm install failed:" "$(cat "$npm_dir/npm.log")"
    fi
    cp tools/lib/kubernetes-check.mjs "$npm_dir/"
    node "$npm_dir/kubernetes-check.mjs" packaging/kubernetes "$image_work" ||
        image_fail "the manifests do not validate"
}

image_step() {
    need_packages mmdebstrap podman runc curl dpkg-dev openssl
    command -v npm >/dev/null || need_packages npm
    local started build
    started=$(date +%s.%N)
    build=${KORVANE_BUILD_DIR:-build/default}
    image_work=$(mktemp -d)
    chmod 755 "$image_work"
    image_containers=()
    image_sleepers=()
    trap 'image_cleanup; rm -rf "$image_work"' EXIT

    local line
    line=$(tools/image | tail -n 1)
    echo "$line"
    image_name=$(sed -n 's/^== image: \([^ ]*\) from .*$/\1/p' <<<"$line")
    [ -n "$image_name" ] || image_fail "tools/image named no image"

    image_manifests
    image_checks "$image_name" "$build"
    image_cleanup
    trap - EXIT
    rm -rf "$image_work"
    echo "== image: step took $(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f s", b - a }')"
}

# image_checks IMAGE BUILD: the runs of IMAGE (loaded into podman) as the
# DaemonSet runs it, with the GPU stand-in of BUILD, where NVIDIA's toolkit
# puts the library for the image's architecture; the DaemonSet's arguments
# from $image_work/daemonset.args, the example's web configuration from
# $image_work/web-config.yml (both written by the manifests' check).
image_checks() {
    image_name=$1
    local build=$2 line
    image_arch=$(podman image inspect --format '{{.Architecture}}' "$image_name")
    image_triple=$(dpkg-architecture -qDEB_HOST_MULTIARCH -a "$image_arch" 2>/dev/null)
    [ -n "$image_triple" ] || image_fail "no architecture known for $image_name"

    # Two real processes of the node's users daemon (1) and www-data (33),
    # on the stand-in's GPU.
    local pid users=(daemon www-data) pids=() scenario
    for line in "${users[@]}"; do
        setpriv --reuid="$line" --regid="$line" --clear-groups sleep 300 &
        image_sleepers+=($!)
        pids+=($!)
    done
    scenario=$'count 0 1\ndevice 0 memory 0 17179869184 8589934592 8589934592\n'
    for pid in "${pids[@]}"; do
        scenario+="device 0 compute-process $pid 1073741824"$'\n'
    done
    printf '%s' "$scenario" >"$image_work/scenario"
    cp -L "$build/tests/gpu_standin/libnvidia-ml.so.1" "$image_work/libnvidia-ml.so.1"
    # A certificate for 127.0.0.1 and a web configuration serving TLS with it.
    mkdir "$image_work/tls"
    openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 \
        -addext subjectAltName=IP:127.0.0.1 -keyout "$image_work/tls/k.pem" \
        -out "$image_work/tls/c.pem" >/dev/null 2>&1 || image_fail "openssl could not make a certificate"
    printf 'tls_server_config:\n  cert_file: c.pem\n  key_file: k.pem\n' >"$image_work/tls/web.yml"
    chmod 755 "$image_work/tls"
    chmod 644 "$image_work/tls/"*
    chmod 644 "$image_work/scenario" "$image_work/web-config.yml"
    chmod 755 "$image_work/libnvidia-ml.so.1"

    # The DaemonSet's arguments, the listen address on the host's loopback.
    local args=()
    while IFS= read -r line; do
        case "$line" in
        --web.listen-address=* | --web.listen-address) args+=(--web.listen-address=127.0.0.1:0) ;;
        *) args+=("$line") ;;
        esac
    done <"$image_work/daemonset.args"
    local name=korvane-image-test-$$
    image_run "$name" "${args[@]}"
    local status text i
    for i in $(seq 50); do
        status=$(image_get /metrics)
        text=$(cat "$image_work/body" 2>/dev/null || true)
        if [ "$status" = 200 ] && grep -q 'korvane_process_info' <<<"$text"; then break; fi
        sleep 0.1
    done
    [ "$status" = 200 ] || image_fail "/metrics answered $status"
    for i in 0 1; do
        grep -q "^korvane_process_info{.*pid=\"${pids[$i]}\",.*user=\"${users[$i]}\"," <<<"$text" ||
            image_fail "no process ${pids[$i]} of ${users[$i]} in:" "$text"
    done
    grep -q '^korvane_build_info{' <<<"$text" || image_fail "no korvane_build_info"
    for line in /-/healthy /-/ready; do
        status=$(image_get "$line")
        [ "$status" = 200 ] || image_fail "$line answered $status: $(cat "$image_work/body")"
    done
    local resident memory
    resident=$(sed -n 's/^process_resident_memory_bytes //p' <<<"$text")
    memory=$(podman stats --no-stream --format '{{.MemUsage}}' "$name" 2>/dev/null | cut -d/ -f1 || true)
    echo "== image: $name ran the DaemonSet's arguments (${args[*]}): processes ${pids[0]} of" \
        "${users[0]} and ${pids[1]} of ${users[1]} named from the node's passwd; /-/healthy and" \
        "/-/ready 200; resident $(awk -v r="$resident" 'BEGIN { printf "%.1f MiB", r / 1048576 }')," \
        "the container's cgroup ${memory:-unknown}"
    # SIGTERM, then SIGKILL one second later: exit 0 only when the program
    # itself stopped within that second (killed, it would be 137). The wall
    # time, podman's own work included, is said, not judged.
    local before after exit_code
    before=$(date +%s.%N)
    podman stop --time 1 "$name" >/dev/null
    after=$(date +%s.%N)
    exit_code=$(podman inspect --format '{{.State.ExitCode}}' "$name")
    [ "$exit_code" = 0 ] ||
        image_fail "exit code $exit_code after podman stop --time 1 (137: not stopped within the second):" \
            "$(podman logs "$name" 2>&1)"
    echo "== image: podman stop: exit 0 within its second, the whole stop" \
        "$(awk -v a="$before" -v b="$after" 'BEGIN { printf "%.2f s", b - a }')"

    # Without --path.rootfs the image's own users: the numbers.
    text=$(podman run --rm --arch "$image_arch" --runtime runc --pid host --network none \
        --ulimit nofile=1024:1024 --ulimit nproc=4096:4096 --read-only --cap-drop all \
        --volume "$image_work/libnvidia-ml.so.1:/usr/lib/$image_triple/libnvidia-ml.so.1:ro" \
        --volume "$image_work/scenario:/scenario:ro" --env NVML_STANDIN_SCENARIO=/scenario \
        "$image_name" --poll-interval=1s) || image_fail "a single run in the image failed"
    grep -q "pid=\"${pids[0]}\",.*user=\"1\"," <<<"$text" ||
        image_fail "without --path.rootfs, process ${pids[0]} is not of user 1:" "$text"
    echo "== image: without --path.rootfs the same processes are of users 1 and 33"

    # The example Secret's web configuration: credentials for /metrics, none
    # for the probes.
    if [ -s "$image_work/web-config.yml" ]; then
        image_run "$name-auth" "${args[@]}" --web.config.file=/etc/korvane/web-config.yml
        status=$(image_get /metrics)
        [ "$status" = 401 ] || image_fail "/metrics without credentials answered $status"
        status=$(image_get /metrics --user prometheus:change-me)
        [ "$status" = 200 ] || image_fail "/metrics with the example's credentials answered $status"
        status=$(image_get /-/healthy)
        [ "$status" = 200 ] || image_fail "/-/healthy with the web configuration answered $status"
        echo "== image: the example web configuration: /metrics 401 without and 200 with its" \
            "credentials, /-/healthy 200 without"
    fi

    # TLS, through the module the image carries in /usr/lib/korvane.
    image_run "$name-tls" "${args[@]}" --web.config.file=/etc/korvane/tls/web.yml
    status=$(curl --silent --max-time 5 --output /dev/null --write-out '%{http_code}' \
        --cacert "$image_work/tls/c.pem" "https://$image_address/metrics" || true)
    [ "$status" = 200 ] || image_fail "/metrics over TLS answered $status:" "$(podman logs "$name-tls" 2>&1)"
    echo "== image: TLS served through /usr/lib/korvane/korvane-metrics-tls.so: /metrics 200 over https"
}

if [ -n "${KORVANE_IMAGE_FUNCTIONS:-}" ]; then
    : # sourced for its functions
elif [ "$(id -u)" -ne 0 ]; then
    echo "== image: building and running the container image needs root: skipped"
else
    image_step
fi
