# Wine for the Windows build: the project's own prefix (never the home
# folder's), one Wine server kept up for it, and its programs run under it.
# Sourced by tools/lib/wine-run and tools/steps/windows.sh.

wine_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
export WINEPREFIX="${WINEPREFIX:-$wine_root/.wine}"
# Wine's own messages would land on the programs' standard error, which the
# tests read; only the loader's "DLL not found" and the memory manager's
# errors (such as the start failure below) are kept.
export WINEDEBUG="${WINEDEBUG:--all,err+module,err+virtual}"

# The loader and the server it talks to, from one installation. Debian's
# wine64 package keeps both in /usr/lib/wine and puts neither on PATH.
wine_loader=$(command -v wine64 || echo /usr/lib/wine/wine64)
wine_dir=$(dirname "$(readlink -f "$wine_loader")")
for wine_server in "$wine_dir/wineserver64" "$wine_dir/wineserver" \
    "$(command -v wineserver || echo /usr/lib/wine/wineserver64)"; do
    [ -x "$wine_server" ] && break
done
export WINESERVER="$wine_server"

# Every Wine program starts without address-space randomization. Debian's
# Wine has no preloader to reserve its fixed addresses before the kernel lays
# out the process, so now and then the randomized heap of the loader covers
# the page Wine needs at 0x7ffe0000, and the program ends with status 1
# before it runs ("failed to map the shared user data": about one start in
# 5,000 here, since the heap can land anywhere in a 1 GiB range). Programs
# that Wine starts inherit the setting. Where it can't be set, programs start
# as they are.
wine_launch=("$wine_loader")
if setarch "$(uname -m)" -R true 2>/dev/null; then
    wine_launch=(setarch "$(uname -m)" -R "$wine_loader")
fi

# Starts the prefix's server unless one is up, persistent for $1 seconds after
# its last program ends (no argument: until wine_down), and when it starts one,
# boots the prefix (creating it the first time) so Wine's background programs
# start now, with their standard streams on /dev/null. Otherwise they would
# start with the first program run and hold its output pipe open, and every
# reader of that pipe would wait for them. Serialized across concurrent
# callers by a lock that no Wine process inherits (flock -o).
wine_up() {
    mkdir -p "$WINEPREFIX"
    flock -o "$WINEPREFIX/korvane.lock" bash -c '
        "$WINESERVER" "-p$1" </dev/null >/dev/null 2>&1
        case $? in
        0) "${@:2}" wineboot </dev/null >/dev/null 2>&1 ;;
        2) ;; # already running
        *) echo "wine: cannot start $WINESERVER for $WINEPREFIX" >&2; exit 1 ;;
        esac' wine_up "${1:-}" "${wine_launch[@]}"
}

# Ends the prefix's server and every program still running in it.
wine_down() {
    [ -d "$WINEPREFIX" ] && "$WINESERVER" -k >/dev/null 2>&1
    return 0
}
