# The container image and the Kubernetes manifests: tools/image builds the
# image and loads it into podman; the base of packaging/kubernetes and each
# of its overlays are rendered offline by Debian's kubectl (kustomize), the
# PrometheusRule is checked against the rules file it is made from, and
# every rendering is validated against Kubernetes' and the Prometheus
# operator's schemas (npm's kubernetes-models, installed into
# build/image/npm) and against what it must hold on a cluster
# (tools/lib/kubernetes-check.mjs). Then the image runs each DaemonSet's own
# arguments as that DaemonSet would, the base's and the pod-resources
# variant's: the node's PID namespace (--pid=host), its hostPath volumes
# read-only at their mount paths (the node's own /etc/passwd; an empty
# folder of the test's own for a node path this machine lacks, as the
# kubelet's), a read-only root, no capabilities, as the DaemonSet's user,
# with the GPU stand-in where NVIDIA's container toolkit mounts
# libnvidia-ml.so.1. The listen address alone is changed, to 127.0.0.1:0 on
# the host's network, and a flag the program does not know yet is left
# out, said. Scraped from the host, it must name two real processes of the
# node's users daemon and www-data (a run without --path.rootfs shows their
# numbers: the image knows only root and nobody), answer /-/healthy and
# /-/ready, refuse a scrape without the example Secret's credentials when
# given its web configuration, serve TLS through the TLS module it carries,
# and stop within a second of `podman stop`'s SIGTERM with exit 0. The
# pod-resources variant gets, where the node's pod-resources folder goes, a
# folder of the test's own in which the fake kubelet (tests/metrics/kube)
# serves kubelet.sock on the host: the scrape must name its pod on the
# stand-in's GPU, and again the new answer after the kubelet restarts on a
# new socket in that folder, the container running throughout.
#
# This machine's cgroup tree is the hybrid one (v1 controllers, a v2
# unified tree beside them): Debian's podman runs containers there with
# runc (crun cannot), and podman's default limits (1048576 descriptors)
# are above this machine's hard limits, which the container may not raise:
# --ulimit nofile=1024:1024 and nproc=4096:4096 work. Needs root; skipped
# for other users. The runs are image_checks, which the arm64 step runs on
# the arm64 image too (sourcing this file with KORVANE_IMAGE_FUNCTIONS set).

# The renderings checked: the base and each overlay, by name.
image_variants=(base namespace gke pod-resources)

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
    image_kubelet_stop
}

# image_kubelet_start STATE: the fake kubelet (tests/metrics/kube, Debian's
# python3-grpcio) on the host, answering from STATE on
# $image_kubelet_dir/kubelet.sock, the socket root's alone as the kubelet's
# is; waits until it listens.
image_kubelet_start() {
    local log=$image_work/kubelet.log i
    (umask 077 && exec /usr/bin/python3 tests/metrics/kube/fake_kubelet.py \
        metrics/kube/pod_resources.proto "$image_kubelet_dir/kubelet.sock" "$1" >"$log" 2>&1 </dev/null) &
    image_kubelet_pid=$!
    for i in $(seq 100); do
        grep -qx ready "$log" && [ -S "$image_kubelet_dir/kubelet.sock" ] && return 0
        kill -0 "$image_kubelet_pid" 2>/dev/null || break
        sleep 0.1
    done
    image_fail "the fake kubelet did not start:" "$(cat "$log")"
}

# image_kubelet_stop: ends the fake kubelet by its pid, then removes its
# socket, as a kubelet that stops leaves the folder to the next one.
image_kubelet_stop() {
    [ -n "${image_kubelet_pid:-}" ] || return 0
    kill "$image_kubelet_pid" 2>/dev/null || true
    local i
    for i in $(seq 50); do
        kill -0 "$image_kubelet_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$image_kubelet_pid" 2>/dev/null || true
    wait "$image_kubelet_pid" 2>/dev/null || true
    image_kubelet_pid=
    rm -f "$image_kubelet_dir/kubelet.sock"
}

# image_kubelet_pod NAMESPACE POD CONTAINER: the fake kubelet's answer,
# POD's CONTAINER holding the stand-in's GPU.
image_kubelet_pod() {
    printf '{"pods": [{"namespace": "%s", "name": "%s", "containers": [{"name": "%s", "devices":
 [{"resource": "nvidia.com/gpu", "ids": ["%s"]}]}]}], "allocatable": [{"resource": "nvidia.com/gpu",
 "ids": ["%s"]}]}\n' "$1" "$2" "$3" "$image_gpu_uuid" "$image_gpu_uuid" >"$image_work/kubelet.json.new"
    mv "$image_work/kubelet.json.new" "$image_work/kubelet.json"
}

# image_allocation NAME POD CONTAINER: waits (20 s at most) for NAME's
# /metrics to name POD/CONTAINER of namespace ml on the stand-in's GPU 0.
image_allocation() {
    local want="korvane_gpu_allocation_info{gpu=\"0\",uuid=\"$image_gpu_uuid\",namespace=\"ml\","
    want+="pod=\"$2\",container=\"$3\"} 1"
    local i status
    for i in $(seq 200); do
        status=$(image_get /metrics)
        [ "$status" = 200 ] && grep -qxF "$want" "$image_work/body" && return 0
        sleep 0.1
    done
    image_fail "$1: no $want in:" "$(grep '^korvane_gpu_allocation' "$image_work/body" 2>/dev/null)" \
        "$(podman logs "$1" 2>&1)" "$(cat "$image_work/kubelet.log")"
}

# image_kubectl: the path of Debian's kubectl (package kubernetes-client),
# whose kustomize renders the manifests. Where another package owns
# /usr/bin/kubectl (Google Cloud's, say), Debian's package is unpacked into
# build/image/kubectl rather than installed over it.
image_kubectl() {
    if dpkg-query -W -f='${Status}' kubernetes-client 2>/dev/null | grep -q "install ok installed"; then
        echo /usr/bin/kubectl
        return
    fi
    if ! [ -e /usr/bin/kubectl ]; then
        need_packages kubernetes-client >&2
        echo /usr/bin/kubectl
        return
    fi
    local dir=build/image/kubectl
    if ! [ -x "$dir/usr/bin/kubectl" ]; then
        rm -rf "$dir"
        mkdir -p "$dir/deb"
        if [ -z "${KORVANE_APT_UPDATED:-}" ]; then
            apt-get update -qq >&2
            export KORVANE_APT_UPDATED=1
        fi
        (cd "$dir/deb" && apt-get download -qq kubernetes-client) >"$dir/download.log" 2>&1 ||
            image_fail "apt-get download kubernetes-client failed:" "$(cat "$dir/download.log")"
        dpkg-deb -x "$dir"/deb/kubernetes-client_*.deb "$dir" || image_fail "dpkg-deb -x kubernetes-client failed"
    fi
    echo "$dir/usr/bin/kubectl"
}

# image_run NAME VARIANT ARG...: starts the image detached as VARIANT's
# DaemonSet runs it (its user and hostPath mounts), with the stand-in as
# NVIDIA's library unless image_nvml is false, and ARG... as its arguments; waits until it says where it serves and sets image_address to
# that.
image_run() {
    local name=$1 variant=$2
    shift 2
    local mounts=() host at
    if $image_nvml; then
        mounts+=(--volume "$image_work/libnvidia-ml.so.1:/usr/lib/$image_triple/libnvidia-ml.so.1:ro")
    fi
    while read -r host at; do
        [ -n "$host" ] || continue
        if [ -n "${image_kubelet_at:-}" ] && [ "$at" = "$image_kubelet_at" ]; then
            host=$image_kubelet_dir
        elif ! [ -e "$host" ]; then
            mkdir -p "$image_work/node$host"
            host=$image_work/node$host
        fi
        mounts+=(--volume "$host:$at:ro")
    done <"$image_work/$variant.mounts"
    image_containers+=("$name")
    podman run --detach --name "$name" --arch "$image_arch" --runtime runc --network host --pid host \
        --ulimit nofile=1024:1024 --ulimit nproc=4096:4096 --read-only --cap-drop all \
        --security-opt no-new-privileges --user "$(cat "$image_work/$variant.user")" \
        --volume "$image_work/scenario:/scenario:ro" --env NVML_STANDIN_SCENARIO=/scenario \
        "${mounts[@]}" \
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

# image_args VARIANT: VARIANT's DaemonSet arguments into image_args, the
# listen address on the host's loopback, and a flag the program does not
# list in --help left out (with its value), said.
image_args() {
    local line flag
    image_args=()
    while IFS= read -r line; do
        case "$line" in
        --web.listen-address=* | --web.listen-address) image_args+=(--web.listen-address=127.0.0.1:0) ;;
        --*)
            flag=${line%%=*}
            if grep -q -- "^ *$flag " <<<"$image_help"; then
                image_args+=("$line")
            else
                echo "== image: $1: $flag is not in this build's --help: left out"
            fi
            ;;
        *) image_args+=("$line") ;;
        esac
    done <"$image_work/$1.args"
}

# image_scrape NAME: waits for NAME's /metrics to list the sleepers, then
# checks their users, the build info, /-/healthy and /-/ready.
image_scrape() {
    local status text i line
    for i in $(seq 50); do
        status=$(image_get /metrics)
        text=$(cat "$image_work/body" 2>/dev/null || true)
        if [ "$status" = 200 ] && grep -q 'korvane_process_info' <<<"$text"; then break; fi
        sleep 0.1
    done
    [ "$status" = 200 ] || image_fail "$1: /metrics answered $status"
    for i in 0 1; do
        grep -q "^korvane_process_info{.*pid=\"${pids[$i]}\",.*user=\"${users[$i]}\"," <<<"$text" ||
            image_fail "$1: no process ${pids[$i]} of ${users[$i]} in:" "$text"
    done
    grep -q '^korvane_build_info{' <<<"$text" || image_fail "$1: no korvane_build_info"
    for line in /-/healthy /-/ready; do
        status=$(image_get "$line")
        [ "$status" = 200 ] || image_fail "$1: $line answered $status: $(cat "$image_work/body")"
    done
    image_text=$text
}

# image_get PATH [CURL ARG...]: the HTTP status and body of PATH.
image_get() {
    local path=$1
    shift
    curl --silent --max-time 5 --output "$image_work/body" --write-out '%{http_code}' "$@" \
        "http://$image_address$path" || true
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
    image_nvml=true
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

# image_manifests: the base and each overlay rendered, each rendering against
# the schemas and its checks; writes each variant's rendering, arguments,
# user and mounts, and the example's web configuration, into $image_work.
image_manifests() {
    local kubectl variant dir renderings=()
    kubectl=$(image_kubectl)
    python3 tools/lib/prometheus_rule.py --check || image_fail "the PrometheusRule is not the rules file's"
    for variant in "${image_variants[@]}"; do
        dir=packaging/kubernetes/overlays/$variant
        [ "$variant" = base ] && dir=packaging/kubernetes/base
        "$kubectl" kustomize "$dir" >"$image_work/$variant.yaml" ||
            image_fail "kubectl kustomize $dir failed"
        renderings+=("$variant=$image_work/$variant.yaml")
    done
    local npm_dir=build/image/npm
    mkdir -p "$npm_dir"
    if ! [ -d "$npm_dir/node_modules/kubernetes-models" ]; then
        (cd "$npm_dir" && npm install --silent --no-audit --no-fund \
            kubernetes-models@5 @kubernetes-models/prometheus-operator@6 yaml@2 >npm.log 2>&1) ||
            image_fail "npm install failed:" "$(cat "$npm_dir/npm.log")"
    fi
    cp tools/lib/kubernetes-check.mjs "$npm_dir/"
    node "$npm_dir/kubernetes-check.mjs" "$image_work" packaging/prometheus/korvane.rules.yml "${renderings[@]}" \
        example=packaging/kubernetes/web-config-secret.yaml ||
        image_fail "the manifests do not validate"
    echo "== image: rendered by Debian's kubectl $("$kubectl" version --client --short 2>/dev/null |
        sed 's/^Client Version: //') ($kubectl)"
}

# image_checks IMAGE BUILD: the runs of IMAGE (loaded into podman) as each
# DaemonSet runs it, with the GPU stand-in of BUILD where NVIDIA's toolkit
# puts the library for the image's architecture.
image_checks() {
    image_name=$1
    local build=$2 line
    image_arch=$(podman image inspect --format '{{.Architecture}}' "$image_name")
    image_triple=$(dpkg-architecture -qDEB_HOST_MULTIARCH -a "$image_arch" 2>/dev/null)
    [ -n "$image_triple" ] || image_fail "no architecture known for $image_name"
    image_nvml=true
    # The fake kubelet's.
    need_packages python3 python3-grpcio python3-protobuf protobuf-compiler

    # Two real processes of the node's users daemon (1) and www-data (33),
    # on the stand-in's GPU.
    local pid users=(daemon www-data) pids=() scenario
    for line in "${users[@]}"; do
        setpriv --reuid="$line" --regid="$line" --clear-groups sleep 300 &
        image_sleepers+=($!)
        pids+=($!)
    done
    image_gpu_uuid=GPU-0b0b0b0b-0000-4000-8000-000000000000
    scenario=$'count 0 1\ndevice 0 memory 0 17179869184 8589934592 8589934592\n'
    scenario+="device 0 uuid 0 \"$image_gpu_uuid\""$'\n'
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

    image_help=$(podman run --rm --arch "$image_arch" --runtime runc --network none --ulimit nofile=1024:1024 \
        --ulimit nproc=4096:4096 "$image_name" --help 2>&1) || image_fail "--help failed:" "$image_help"
    # The base DaemonSet's arguments and mounts.
    image_args base
    local args=("${image_args[@]}")
    local name=korvane-image-test-$$
    image_run "$name" base "${args[@]}"
    image_scrape base
    local text=$image_text status
    local resident memory
    resident=$(sed -n 's/^process_resident_memory_bytes //p' <<<"$text")
    memory=$(podman stats --no-stream --format '{{.MemUsage}}' "$name" 2>/dev/null | cut -d/ -f1 || true)
    local mounted
    mounted=$(paste -s -d, "$image_work/base.mounts")
    echo "== image: $name ran the DaemonSet's arguments (${args[*]}) and mounts ($mounted): processes ${pids[0]} of" \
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

    # Without NVIDIA's library (a node whose container toolkit is late):
    # serving, healthy, and not ready.
    image_nvml=false
    image_run "$name-no-nvml" base "${args[@]}"
    image_nvml=true
    status=$(image_get /-/ready)
    local ready_body
    ready_body=$(cat "$image_work/body")
    if [ "$status" != 503 ] || ! grep -q "Library Not Found" <<<"$ready_body"; then
        image_fail "/-/ready without NVML answered $status: $ready_body"
    fi
    status=$(image_get /-/healthy)
    [ "$status" = 200 ] || image_fail "/-/healthy without NVML answered $status"
    status=$(image_get /metrics)
    if [ "$status" != 200 ] || ! grep -q "^korvane_up 0" "$image_work/body"; then
        image_fail "/metrics without NVML answered $status: $(cat "$image_work/body")"
    fi
    echo "== image: without NVIDIA's library /-/ready 503 ($ready_body), /-/healthy" \
        "200, /metrics korvane_up 0"

    # The pod-resources variant: as root with no capability, the fake
    # kubelet's folder where the node's pod-resources folder goes (unless
    # the flag was left out). The folder, not the socket, is mounted: a
    # kubelet that restarts replaces its socket, which the running
    # container must see.
    image_args pod-resources
    local socket_at
    socket_at=$(printf '%s\n' "${image_args[@]}" | sed -n 's/^--kubernetes\.pod-resources=//p')
    if [ -n "$socket_at" ]; then
        [ "$(basename "$socket_at")" = kubelet.sock ] ||
            image_fail "the pod-resources variant's socket is not kubelet.sock: $socket_at"
        image_kubelet_at=$(dirname "$socket_at")
        image_kubelet_dir=$image_work/pod-resources
        mkdir "$image_kubelet_dir"
        chmod 755 "$image_kubelet_dir"
        image_kubelet_pod ml train-0 trainer
        image_kubelet_start "$image_work/kubelet.json"
    fi
    image_run "$name-pod-resources" pod-resources "${image_args[@]}"
    image_scrape pod-resources
    echo "== image: the pod-resources variant ran as $(cat "$image_work/pod-resources.user") without" \
        "capabilities (${image_args[*]}): the same processes and users, /-/healthy and /-/ready 200"
    if [ -z "$socket_at" ]; then
        echo "== image: no --kubernetes.pod-resources in this build: the fake kubelet's runs skipped"
    else
        image_allocation "$name-pod-resources" train-0 trainer
        local started
        started=$(podman inspect --format '{{.State.StartedAt}}' "$name-pod-resources")
        echo "== image: the fake kubelet's ml/train-0/trainer on $image_gpu_uuid through the mounted" \
            "folder (socket $(stat -c %A "$image_kubelet_dir/kubelet.sock"))"
        # The kubelet restarts: its socket goes, a new one comes with
        # another answer, and the running container follows it.
        image_kubelet_stop
        local i
        for i in $(seq 200); do
            podman logs "$name-pod-resources" 2>&1 | grep -q "pod-resources API does not answer" && break
            sleep 0.1
        done
        podman logs "$name-pod-resources" 2>&1 | grep -q "pod-resources API does not answer" ||
            image_fail "no loss of the kubelet said:" "$(podman logs "$name-pod-resources" 2>&1)"
        image_kubelet_pod ml train-1 trainer
        image_kubelet_start "$image_work/kubelet.json"
        image_allocation "$name-pod-resources" train-1 trainer
        [ "$(podman inspect --format '{{.State.Running}} {{.State.StartedAt}}' "$name-pod-resources")" = \
            "true $started" ] ||
            image_fail "the pod-resources container did not keep running across the kubelet's restart"
        image_kubelet_stop
        image_kubelet_at=
        echo "== image: the fake kubelet restarted on a new socket in the mounted folder:" \
            "ml/train-1/trainer named, the container running throughout"
    fi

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
        image_run "$name-auth" base "${args[@]}" --web.config.file=/etc/korvane/web-config.yml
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
    image_run "$name-tls" base "${args[@]}" --web.config.file=/etc/korvane/tls/web.yml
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
