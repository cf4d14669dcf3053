#!/usr/bin/env bash
# Korvane's names on a Windows console, under Wine: started in a terminal
# (a tmux session of its own), the program gets a console whose code page is
# not UTF-8, and what the screen then shows is read back. The UTF-8 bytes
# themselves, written to it, would show "José €" as "JosÃ© â¬".
#
# Usage: console_test.sh WINE_RUN KORVANE_EXE WORK_DIR
set -uo pipefail
wine_run=$1 program=$2 work=$3

mkdir -p "$work"
scenario=$work/console.scenario
finished=$work/console.exit
rm -f "$finished"
# The name is in NVML's encoding, the ANSI code page: 1252 for Wine in the
# C.UTF-8 locale the program runs in (0xE9 is é, 0x80 is €).
cat >"$scenario" <<'SCENARIO'
device 0 name 0 "Tesla T4"
device 0 pci 0 "0000:3B:00.0"
device 0 memory 0 16106127360 15728640000 377487360
device 0 sample 77 1 2 3 4 5
process 77 0 "Jos\xe9 \x80"
SCENARIO

socket=korvane-console-$$
trap 'tmux -L "$socket" kill-server 2>/dev/null' EXIT
printf -v run 'env LC_ALL=C.UTF-8 NVML_STANDIN_SCENARIO=%q %q %q; echo $? >%q; sleep 120' \
    "$scenario" "$wine_run" "$program" "$finished"
tmux -L "$socket" -f /dev/null new-session -d -x 160 -y 60 -c "$work" "$run" || exit 1
for ((i = 0; i < 600; i++)); do
    [ -s "$finished" ] && break
    sleep 0.1
done
screen=$(tmux -L "$socket" capture-pane -p -J -S 0)

failures=0
check() {
    if ! grep -qF -- "$2" <<<"$screen"; then
        echo "FAIL: $1: no \"$2\" on the screen"
        failures=1
    fi
}
check "the run ended" "End of Device Index: 0"
check "the name in the process entry" "José €"
status=$(cat "$finished" 2>/dev/null || echo none)
if [ "$status" != 0 ]; then
    echo "FAIL: exit status $status"
    failures=1
fi
if [ "$failures" != 0 ]; then
    echo "--- the screen:"
    echo "$screen"
fi
exit "$failures"
