# The native suite again, built by clang with AddressSanitizer and
# UndefinedBehaviorSanitizer: every program the tests start, Korvane with the
# GPU stand-in loaded into it included, stops at the first report.
need_packages "${native_packages[@]}" clang libclang-rt-14-dev
build_preset asan
echo "== test: asan"
ctest --preset asan -j "$(nproc)"
