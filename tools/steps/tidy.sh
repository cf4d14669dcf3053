# clang-tidy with the checks of .clang-tidy over every source of the project:
# the native build's, the sources only the Windows build compiles (through its
# database, for MinGW-w64's target), and the fuzz targets (through the fuzz
# build's). See tools/lib/tidy.sh.
source tools/lib/tidy.sh
need_packages "${native_packages[@]}" "${tidy_native_packages[@]}" "${tidy_windows_packages[@]}" \
    "${tidy_fuzz_packages[@]}"
tidy_all
