# The native build and its whole test suite.
need_packages "${native_packages[@]}"
build_preset default
echo "== test: default"
ctest --preset default -j "$(nproc)"
