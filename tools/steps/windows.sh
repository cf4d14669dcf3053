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
ctest --preset windows -j "$(nproc)"
wine_down
trap - EXIT
