# The documentation pages (README.md, docs/*.md): every
# relative link and anchor resolves, and every flag they show for
# korvane-metrics is one its own --help lists, and each it lists is shown;
# its manual page (packaging/man/korvane-metrics.1) has an entry for each
# flag --help lists and no other, and names the same duration units.
# Uses the native build's korvane-metrics, brought up to date first (a
# no-op after the native step).
docs_python=python3
if ! python3 -c 'import sys; sys.exit(sys.version_info < (3, 9))' 2>/dev/null; then
    need_packages python3
    docs_python=/usr/bin/python3
fi
docs_program=build/default/metrics/korvane-metrics
[ -f build/default/build.ninja ] || cmake --preset default >/dev/null
cmake --build --preset default --target korvane-metrics >/dev/null
echo "== docs: links, anchors, korvane-metrics' flags and its manual page"
"$docs_python" tools/lib/check_docs.py . "$docs_program"
