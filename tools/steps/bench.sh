# The benchmark at small sizes, so that it keeps working; its figures are
# not checked here. It measures the programs of the native build above.
need_packages procps
echo "== bench: quick run"
bench/run --quick --build-dir build/default >/dev/null
