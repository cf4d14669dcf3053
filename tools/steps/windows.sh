# The Windows build, cross-compiled with MinGW-w64: every test under Wine, in
# the project's own prefix (created and booted the first time), with one Wine
# server kept up for the whole step and ended after it, also on failure.
# tmux gives the console test a real console to read back.
need_packages "${native_packages[@]}" g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 tmux
source tools/lib/wine.sh
echo "== Wine prefix: $WINEPREFIX"
trap wine_down EXIT
wine_up
build_preset windows
echo "== test: windows"
# The long run's counters against a real-time timeline run apart, two at a
# time: their tolerance is a fraction of a poll, and under Wine on a
# machine busy with every other test the first poll comes late enough after
# the stand-in's clock starts to take a poll's samples off the count.
windows_timeline='^metrics\.Reading/LongRunning\.'
ctest --preset windows -j "$(nproc)" -E "$windows_timeline"
ctest --preset windows -j 2 -R "$windows_timeline"

# The Windows listener, run under Wine, scraped from the Linux side.
echo "== windows: korvane-metrics.exe serving, scraped from Linux"
windows_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
windows_scenario=build/windows/serve.scenario
printf 'count 0 1\nsample-period 50\ndevice 0 process 99999999 0 end 4096\ndevice 0 busy 99999999 0 end 40 0 0 0\n' \
    >"$windows_scenario"
# A second process without NVML's memory figure (as under WDDM), whose
# memory the GPU counters' stand-in gives; the first keeps NVML's figure.
printf 'device 0 process 99999998 0 end na\n' >>"$windows_scenario"
windows_counters=build/windows/serve.counters
printf '%s\n' 'adapter 0x0 0xD1B5 1 0 0' \
    'instance pid_99999999_luid_0x00000000_0x0000D1B5_phys_0 999 7000' \
    'instance pid_99999998_luid_0x00000000_0x0000D1B5_phys_0 8388608 1024' >"$windows_counters"
NVML_STANDIN_SCENARIO=$windows_scenario KORVANE_TEST_GPU_COUNTERS=$windows_counters \
    "${wine_launch[@]}" \
    build/windows/test-programs/korvane-metrics.exe --poll-interval 200ms \
    --web.listen-address "127.0.0.1:$windows_port" </dev/null >/dev/null 2>&1 &
windows_server=$!
windows_body=""
for _ in $(seq 1 100); do
    windows_body=$(curl -s --max-time 2 --compressed "http://127.0.0.1:$windows_port/metrics" || true)
    case $windows_body in *korvane_usage_sm_busy_seconds_total*) break ;; esac
    sleep 0.1
done
windows_encoding=$(curl -s --max-time 2 -o /dev/null -D - -H 'Accept-Encoding: gzip' \
    "http://127.0.0.1:$windows_port/metrics" | tr -d '\r' | grep -i '^content-encoding:' || true)
windows_health=$(curl -s --max-time 2 -o /dev/null -o /dev/null -w '%{http_code} ' "http://127.0.0.1:$windows_port/-/healthy" \
    "http://127.0.0.1:$windows_port/-/ready" || true)
kill "$windows_server" 2>/dev/null || true
for _ in $(seq 1 50); do
    kill -0 "$windows_server" 2>/dev/null || break
    sleep 0.1
done
kill -KILL "$windows_server" 2>/dev/null || true
wait "$windows_server" 2>/dev/null || true
case $windows_body in
*'korvane_up 1'*korvane_usage_sm_busy_seconds_total*) ;;
*) echo "windows: no exposition from korvane-metrics.exe on port $windows_port: $windows_body" >&2; exit 1 ;;
esac
case $windows_body in
*'korvane_build_info{'*process_resident_memory_bytes*) ;;
*) echo "windows: no korvane_build_info and process_* from korvane-metrics.exe: $windows_body" >&2; exit 1 ;;
esac
for windows_memory in 'used_bytes\{[^}]*pid="99999999"[^}]*\} 4096$' \
    'used_bytes\{[^}]*pid="99999998"[^}]*\} 8388608$' \
    'shared_bytes\{[^}]*pid="99999999"[^}]*\} 7000$' \
    'shared_bytes\{[^}]*pid="99999998"[^}]*\} 1024$'; do
    grep -Eq "^korvane_process_memory_$windows_memory" <<<"$windows_body" ||
        { echo "windows: no korvane_process_memory_$windows_memory from korvane-metrics.exe: $windows_body" >&2; exit 1; }
done
echo "== windows: the processes' memory from NVML where it gives a figure, else from the GPU counters"
[ "$windows_health" = "200 200 " ] ||
    { echo "windows: /-/healthy and /-/ready answered $windows_health" >&2; exit 1; }
case $windows_encoding in
*gzip*) echo "== windows: 200, korvane_up 1, the usage counters and the exporter's own figures;" \
    "/-/healthy and /-/ready 200; gzip when asked" ;;
*) echo "windows: korvane-metrics.exe did not compress for Accept-Encoding: gzip" >&2; exit 1 ;;
esac
wine_down
trap - EXIT
