# The benchmark at small sizes, so that it keeps working; its figures are
# not checked here.
need_packages procps
echo "== bench: quick run"
bench/run --quick >/dev/null
