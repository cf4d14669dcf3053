#!/usr/bin/env python3
"""The shipped Prometheus rules as a PrometheusRule of the Prometheus operator.

tools/lib/prometheus_rule.py writes packaging/kubernetes/base/prometheusrule.yaml
from packaging/prometheus/korvane.rules.yml: the rules file's groups, comments
and all, under the object's spec. With --check it writes nothing and exits 1
when the file differs from what it would write (the rules changed without it).
"""
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
RULES = ROOT / "packaging/prometheus/korvane.rules.yml"
OUT = ROOT / "packaging/kubernetes/base/prometheusrule.yaml"

HEADER = """\
# Made by tools/lib/prometheus_rule.py from packaging/prometheus/korvane.rules.yml:
# change the rules there and run it again. kube-prometheus-stack selects
# PrometheusRules by the label release=<its Helm release's name>, as it does
# ServiceMonitors: set it to yours.
apiVersion: monitoring.coreos.com/v1
kind: PrometheusRule
metadata:
  name: korvane-metrics
  namespace: korvane
  labels:
    app.kubernetes.io/name: korvane-metrics
    release: kube-prometheus-stack
spec:
"""


def render(rules: str) -> str:
    lines = rules.splitlines()
    start = next((i for i, line in enumerate(lines) if line == "groups:"), None)
    if start is None:
        raise SystemExit(f"{RULES}: no top-level 'groups:' line")
    body = ["  " + line if line else "" for line in lines[start:]]
    return HEADER + "\n".join(body) + "\n"


def main() -> int:
    wanted = render(RULES.read_text())
    if sys.argv[1:] == ["--check"]:
        if not OUT.exists() or OUT.read_text() != wanted:
            print(f"{OUT.relative_to(ROOT)} differs from {RULES.relative_to(ROOT)}: "
                  "run tools/lib/prometheus_rule.py", file=sys.stderr)
            return 1
        return 0
    if sys.argv[1:]:
        print("usage: tools/lib/prometheus_rule.py [--check]", file=sys.stderr)
        return 2
    OUT.write_text(wanted)
    return 0


if __name__ == "__main__":
    sys.exit(main())
