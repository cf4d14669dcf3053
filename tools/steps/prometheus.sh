# korvane-metrics with the real Prometheus parts: the rules of
# packaging/prometheus checked and unit-tested by promtool, every scenario's
# exposition through promtool and node_exporter's textfile collector, and a
# fleet of four node_exporters scraped by one Prometheus server, one host's
# textfile written by korvane-metrics running on, with the Grafana
# dashboard's queries evaluated against it
# (tests/prometheus/prometheus_test.py); the listener's OpenMetrics through
# Prometheus' scrape and prometheus_client's strict parser. Then the live
# demo (tools/demo --live) for a short time (tests/prometheus/live_demo_test.py):
# its URLs answer, its queries give numbers, its plot is written and
# nothing it started is left. Uses the native step's build;
# KORVANE_PROMETHEUS_BUILD names another build folder.
prometheus_build=${KORVANE_PROMETHEUS_BUILD:-build/default}
# The fleet's Kubernetes node asks a fake kubelet (python3-grpcio, its
# messages made by protoc); the live demo plots with matplotlib.
prometheus_packages=(prometheus prometheus-node-exporter python3-prometheus-client
    python3-matplotlib python3-grpcio python3-protobuf protobuf-compiler)

# Debian's packages start their services (ports 9090 and 9100) where a service
# manager or the init scripts may; a package installed here has its service
# stopped again, as the test runs servers of its own on free ports.
prometheus_new=()
for p in "${prometheus_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
        prometheus_new+=("$p")
done
need_packages "${prometheus_packages[@]}"
for p in "${prometheus_new[@]}"; do
    if command -v invoke-rc.d >/dev/null 2>&1; then
        invoke-rc.d --quiet "$p" stop >/dev/null 2>&1 || true
    fi
done

# The test needs Python 3.9 or later (subprocess's user and group).
prometheus_python=python3
if ! python3 -c 'import sys; sys.exit(sys.version_info < (3, 9))' 2>/dev/null; then
    need_packages python3
    prometheus_python=/usr/bin/python3
fi
# prometheus_client and matplotlib come from Debian's packages: Debian's python3 has them
# where another python3 comes first on the path.
if ! "$prometheus_python" -c 'import prometheus_client, matplotlib' 2>/dev/null; then
    prometheus_python=/usr/bin/python3
fi

# prometheus_quiet CMD...: runs CMD, showing its output only when it fails.
prometheus_quiet() {
    local log status=0
    log=$("$@" 2>&1) || status=$?
    [ "$status" -eq 0 ] || printf '%s\n' "$log" >&2
    return "$status"
}

echo "== prometheus: rules (promtool check rules, promtool test rules, the PrometheusRule made from them)"
prometheus_quiet promtool check rules packaging/prometheus/korvane.rules.yml
prometheus_quiet promtool test rules packaging/prometheus/korvane.rules.test.yml
python3 tools/lib/prometheus_rule.py --check
cmake --build "$prometheus_build" --target korvane-metrics_test >/dev/null
"$prometheus_python" tests/prometheus/prometheus_test.py "$prometheus_build"
echo "== prometheus: the live demo for a short time"
"$prometheus_python" tests/prometheus/live_demo_test.py "$prometheus_build"
