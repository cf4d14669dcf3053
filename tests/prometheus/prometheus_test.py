#!/usr/bin/env python3
"""korvane-metrics with the real Prometheus parts.

  prometheus_test.py BUILD_DIR

1. Every scenario (scenarios/*.scenario and the fleet's) through
   korvane-metrics against the GPU stand-in: the exposition must parse under
   the text format's rules here, pass `promtool check metrics` silently, and
   read back the same through a node_exporter textfile collector with
   node_textfile_scrape_error 0; the exit status and korvane_up agree with
   the scenario's "# exit N" line.
2. A fleet: three node_exporters ("hosts" a, b and c, fleet/*.scenario), each
   with its own textfile folder written by `korvane-metrics --textfile`, and
   one Prometheus server scraping them every second with korvane.rules.yml
   loaded. PromQL over the HTTP API must give what the scenarios imply; then
   a process ends on host a and host c's driver goes away, and after the next
   write and scrape the answers must follow.
3. Host d: korvane-metrics running on against a timeline (fleet/d.timeline),
   its node_exporter scraped as job "long". Its usage counters as Prometheus
   has them, by user, against the timeline's truth (the counters' sum within
   3 % plus a poll's worth, increase() over a window spanning the run within
   its extrapolation too), rate() by session, an ended process's time kept,
   the recording rules on the counters; every query of the Grafana dashboard
   (packaging/grafana/korvane.json, its fields checked first) answering as
   the fleet's state implies, and every PromQL example of the pages (the
   promql blocks of README.md and docs/*.md) answering without error while
   host d is scraped by two jobs; then a stop by SIGTERM: exit 0, file
   removed, and the dashboard's scrapes panel keeps the job now down.
   Its listener, scraped as job "direct", answers Prometheus' Accept with
   OpenMetrics: the counters' _created series are stored, and
   prometheus_client's strict parser (where installed) reads it.
4. A job of one second at the default --usage.hold: through its textfile
   (written every 15 s, scraped every 30 s by node_exporter) and through its
   listener (scraped every 10 s, beside a reader every second), the first
   sample is 0 and increase() counts the job whole.
5. Host k, a Kubernetes node (fleet/k.timeline): korvane-metrics asking a
   fake kubelet (tests/metrics/kube/fake_kubelet.py) who holds its GPUs; the
   pod holding GPU 1, which no process uses, fires KorvaneGpuHeldIdle (its
   hour cut to seconds in the server's copy of the rules: the promtool tests
   check the hour), the pod working on GPU 0 does not, and the dashboard's
   "Held but idle" panel lists the one.

The GPU processes are `sleep` children of this script (as other users and in
sessions of their own when it runs as root), so users and sessions are real.
Servers listen on free 127.0.0.1 ports chosen at run time; every process
started is ended by its PID, also on failure; every wait has a deadline.
"""

import json
import math
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
RULES = os.path.join(ROOT, "packaging", "prometheus", "korvane.rules.yml")
sys.path.insert(0, os.path.join(ROOT, "tools", "lib"))
from children import Children  # noqa: E402
UNKNOWN_PID = "4194305"  # above PID_MAX_LIMIT: never a live process
WAIT = 20.0  # seconds any one wait may take


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_get(url, timeout=2.0):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.read()


def start_server(procs, make_argv, ready_path, log_path, what):
    """Starts a server on a free port, trying another port if it exits (the
    port taken meanwhile); returns (process, port) once ready_path answers."""
    for _ in range(3):
        port = free_port()
        p = procs.start(make_argv(port), log_path)
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline and p.poll() is None:
            try:
                http_get(f"http://127.0.0.1:{port}{ready_path}")
                return p, port
            except OSError:
                time.sleep(0.05)
        procs.end(p)
    raise Failure(f"{what} did not come up; its log:\n{tail(log_path)}")


def tail(path, lines=30):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return "(no log)"


# ------------------------------------------------------------ GPU processes

def start_workers(procs):
    """The GPU processes of the fleet, each a `sleep` child. As root, W3 and
    D2 run as nobody, W4 and D3 as a user ID without a name; W1, W3, W4 and
    the long-running host's D1, D2 and D3 lead sessions of their own, W2 and
    W2B stay in this script's session."""
    root = os.geteuid() == 0
    nameless = 54321
    while root and has_user(nameless):
        nameless += 1

    def run(user=None, session=False):
        options = {"start_new_session": session}
        if root and user is not None:
            options.update(user=user, group=user, extra_groups=[])
        return procs.start(["sleep", "300"], **options)

    workers = {
        "W1": run(session=True),
        "W2": run(),
        "W2B": run(),
        "W3": run(user=65534, session=True),
        "W4": run(user=nameless, session=True),
        "D1": run(session=True),
        "D2": run(user=65534, session=True),
        "D3": run(user=nameless, session=True),
        "K1": run(session=True),
    }
    return workers


def has_user(uid):
    try:
        pwd.getpwuid(uid)
        return True
    except KeyError:
        return False


def os_facts(pid):
    """(user, session) as the OS gives them: the name of the real user ID (the
    number where it has none) and the session from /proc/PID/stat."""
    with open(f"/proc/{pid}/status") as f:
        uid = next(int(line.split()[1]) for line in f if line.startswith("Uid:"))
    with open(f"/proc/{pid}/stat", "rb") as f:
        stat = f.read()
    session = stat[stat.rindex(b")") + 2:].split()[3].decode()
    try:
        user = pwd.getpwuid(uid).pw_name
    except KeyError:
        user = str(uid)
    return user, session


class Cgroups:
    """Cgroups named as the kubelet with containerd and as Slurm name theirs,
    made by the test (as root, in the unified hierarchy where it can be
    written, else a v1 one) for host d's workers, and removed again, leaf
    first, once their processes have ended."""

    POD_UID = "5c3e2a1b-7d4f-4e8a-9b0c-1d2e3f4a5b6c"
    CONTAINER = "9f" * 32
    JOB = "4711"

    def __init__(self):
        self.made, self.top = [], None
        if os.geteuid() != 0:
            return
        for root in ("/sys/fs/cgroup/unified", "/sys/fs/cgroup", "/sys/fs/cgroup/pids"):
            if os.path.exists(os.path.join(root, "cgroup.procs")) and os.access(root, os.W_OK):
                top = os.path.join(root, f"korvane-fleet-{os.getpid()}")
                try:
                    os.mkdir(top)
                except OSError:
                    continue
                self.made.append(top)
                self.top = top
                return

    def place(self, pid, *parts):
        """Moves pid into top/parts...; False where no cgroup could be made."""
        if self.top is None:
            return False
        at = self.top
        for part in parts:
            at = os.path.join(at, part)
            if not os.path.isdir(at):
                os.mkdir(at)
                self.made.append(at)
        with open(os.path.join(at, "cgroup.procs"), "w") as f:
            f.write(str(pid))
        return True

    def pod(self, pid):
        uid_ = self.POD_UID.replace("-", "_")
        return self.place(pid, "kubepods.slice", "kubepods-burstable.slice",
                          f"kubepods-burstable-pod{uid_}.slice",
                          f"cri-containerd-{self.CONTAINER}.scope")

    def slurm_job(self, pid):
        return self.place(pid, "system.slice", "slurmstepd.scope", f"job_{self.JOB}", "step_0",
                          "user", "task_0")

    def remove(self):
        for path in reversed(self.made):
            for _ in range(200):
                try:
                    os.rmdir(path)
                    break
                except OSError:
                    time.sleep(0.01)
        self.made = []


# ----------------------------------------------------------------- scenarios

def fill(text, workers):
    """A scenario with its placeholders filled: @W1@... the workers' PIDs,
    @T@ and @T_OLD@ sample times 0.2 and 0.6 seconds ago (microseconds)."""
    now = time.time_ns() // 1000
    text = text.replace("@T_OLD@", str(now - 600000)).replace("@T@", str(now - 200000))
    for role, p in workers.items():
        text = text.replace(f"@{role}@", str(p.pid))
    left = re.search(r"@[A-Z0-9_]+@", text)
    check(left is None, f"unknown placeholder {left and left.group(0)}")
    return text


def read(path):
    with open(path) as f:
        return f.read()


class Metrics:
    """Runs korvane-metrics' test twin, which loads only the stand-in."""

    def __init__(self, build, tmp):
        self.program = os.path.join(build, "test-programs", "korvane-metrics")
        self.tmp = tmp
        check(os.access(self.program, os.X_OK), f"no program at {self.program}")

    def environment(self, scenario_text, name):
        path = os.path.join(self.tmp, name + ".scenario")
        with open(path, "w") as f:
            f.write(scenario_text)
        env = {k: v for k, v in os.environ.items() if not k.startswith("NVML_STANDIN")}
        env.update(NVML_STANDIN_SCENARIO=path)
        return env

    def start(self, procs, scenario_text, name, *args):
        """Starts a long run, left to the caller to stop."""
        return procs.start([self.program, *args], os.path.join(self.tmp, name + ".log"),
                           env=self.environment(scenario_text, name))

    def run(self, scenario_text, name, *args):
        env = self.environment(scenario_text, name)
        p = subprocess.Popen([self.program, *args], env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            out, err = p.communicate(timeout=WAIT)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.pid = str(p.pid)
        return p.returncode, out, err


# ---------------------------------------------------------- text format 0.0.4

METRIC_NAME = re.compile(r"[a-zA-Z_:][a-zA-Z0-9_:]*")
LABEL_NAME = re.compile(r"[a-zA-Z_][a-zA-Z0-9_]*")
VALUE = re.compile(r"[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?|NaN|[+-]Inf")
ESCAPES = {"\\": "\\", '"': '"', "n": "\n"}

# Where the process's cgroup names them (Linux), a pod, container and Slurm job.
CGROUP = ("pod_uid", "container_id", "slurm_job")
DOCS = os.path.join(ROOT, "docs", "korvane-metrics.md")


def documented_families(path):
    """The metric table of docs/korvane-metrics.md (held to the program's own
    family table by a unit test): each family's labels, optional ones too."""
    families = {}
    with open(path, encoding="utf-8") as page:
        for line in page:
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if len(cells) == 5 and re.fullmatch(r"`korvane_\w+`", cells[0]):
                families[cells[0].strip("`")] = tuple(re.findall(r"`(\w+)`", cells[2]))
    return families


FAMILIES = documented_families(DOCS)

def parse_labels(line, at):
    """Reads `{name="value",...}` from line[at] on; returns (labels, next)."""
    labels = {}
    at += 1
    while True:
        if line.startswith("}", at):
            return labels, at + 1
        m = LABEL_NAME.match(line, at)
        check(m, f"bad label name at {at}: {line!r}")
        name = m.group(0)
        check(not name.startswith("__"), f"reserved label {name}: {line!r}")
        check(name not in labels, f"label {name} twice: {line!r}")
        at = m.end()
        check(line.startswith('="', at), f"no =\" after {name}: {line!r}")
        at += 2
        value = []
        while True:
            check(at < len(line), f"unterminated value of {name}: {line!r}")
            c = line[at]
            if c == '"':
                break
            if c == "\\":
                e = line[at + 1:at + 2]
                check(e in ESCAPES, f"bad escape \\{e} in {name}: {line!r}")
                value.append(ESCAPES[e])
                at += 2
            else:
                value.append(c)
                at += 1
        labels[name] = "".join(value)
        at += 1
        if line.startswith(",", at):
            at += 1
        else:
            check(line.startswith("}", at), f"no , or }} after {name}: {line!r}")


def parse_exposition(data, strict=True):
    """The samples of an exposition as {(name, labels): value}, checking the
    text format (and, when strict, this program's own rules: the families of
    the metric table only, every one with HELP and TYPE before its samples,
    all its samples together, no time stamps)."""
    check(not data.startswith(b"\xef\xbb\xbf"), "starts with a BOM")
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        raise Failure(f"not UTF-8: {e}")
    check(text.endswith("\n"), "no line end at the end")
    check("\r\n" not in text or not strict, "a \\r\\n line end")
    samples, helps, types, done = {}, set(), {}, set()
    current = None
    for line in text[:-1].split("\n"):
        if line.startswith("#"):
            parts = line.split(" ", 3)
            if len(parts) >= 3 and parts[1] in ("HELP", "TYPE"):
                name = parts[2]
                seen = helps if parts[1] == "HELP" else types
                check(name not in seen, f"second {parts[1]} of {name}")
                check(name not in done and name != current or not strict,
                      f"{parts[1]} of {name} after its samples")
                if parts[1] == "HELP":
                    helps.add(name)
                else:
                    check(len(parts) == 4 and parts[3] in
                          ("counter", "gauge", "histogram", "summary", "untyped"),
                          f"bad TYPE line {line!r}")
                    types[name] = parts[3]
            continue
        m = METRIC_NAME.match(line)
        check(m, f"bad sample line {line!r}")
        name = m.group(0)
        at = m.end()
        labels = {}
        if line.startswith("{", at):
            labels, at = parse_labels(line, at)
        check(line.startswith(" ", at), f"no blank before the value: {line!r}")
        rest = line[at + 1:]
        check(VALUE.fullmatch(rest) or (not strict and " " in rest),
              f"bad value or a time stamp: {line!r}")
        if not strict:
            rest = rest.split(" ")[0]
        key = (name, tuple(sorted(labels.items())))
        check(key not in samples, f"duplicate series {line!r}")
        samples[key] = float(rest)
        if strict:
            check(name in FAMILIES, f"family not in the metric table: {name}")
            check(set(labels) <= set(FAMILIES[name]),
                  f"labels {sorted(labels)} of {name}, not {FAMILIES[name]}")
            kind = "counter" if name.endswith("_total") else "gauge"
            check(name in helps and types.get(name) == kind,
                  f"{name} without HELP or TYPE {kind} before it")
            if name != current:
                check(name not in done, f"samples of {name} not together")
                if current:
                    done.add(current)
                current = name
    return samples


def without_empty_labels(samples):
    return {(n, tuple((k, v) for k, v in labels if v != "")): value
            for (n, labels), value in samples.items()}


def check_meaning(samples, rc, expected_rc):
    """What any exposition must say: korvane_up agreeing with the exit status
    and, at 0, naming the failure; ratios from 0 to 1."""
    up = samples.get(("korvane_up", ()))
    check(up is not None, "no korvane_up")
    if expected_rc is not None:
        check(rc == expected_rc, f"exit {rc}, not {expected_rc}")
    check(rc in (0, 1), f"exit {rc}")
    check(up == (1 if rc == 0 else 0), f"korvane_up {up} with exit {rc}")
    if up == 0:
        check(any(n == "korvane_error_info" for n, _ in samples), "korvane_up 0 without an error")
    for (name, labels), value in samples.items():
        if name.endswith("_ratio"):
            check(0 <= value <= 1, f"{name}{dict(labels)} = {value}")


# ---------------------------------------------------------------- part one

def lint_all(metrics, workers, promtool, exporter_port, exporter_dir):
    scenarios = sorted(
        [os.path.join(HERE, "scenarios", f) for f in os.listdir(os.path.join(HERE, "scenarios"))]
        + [os.path.join(HERE, "fleet", f) for f in os.listdir(os.path.join(HERE, "fleet"))])
    cases = []
    for path in scenarios:
        if not path.endswith(".scenario"):
            continue
        text = read(path)
        name = os.path.basename(os.path.dirname(path)) + "/" + os.path.basename(path)
        m = re.search(r"^# exit (\d+)$", text, re.M)
        cases.append((name, text, int(m.group(1)) if m else None))
        if name.startswith("fleet/"):
            # The fleet's second round, as the fleet test writes it.
            cases.append((name + " (second round)", second_round(name[6], text), None))
    textfile = os.path.join(exporter_dir, "korvane.prom")
    for name, text, expected_rc in cases:
        try:
            filled = fill(text, workers)
            rc, out, err = metrics.run(filled, "lint")
            samples = parse_exposition(out)
            itself = metrics.pid
            check_meaning(samples, rc, expected_rc)
            lint = subprocess.run([promtool, "check", "metrics"], input=out,
                                  capture_output=True, timeout=WAIT)
            check(lint.returncode == 0 and not lint.stdout and not lint.stderr,
                  f"promtool check metrics (exit {lint.returncode}):\n"
                  f"{(lint.stdout + lint.stderr).decode(errors='replace')}")
            rc2, out2, err2 = metrics.run(filled, "lint", "--textfile", textfile)
            check(rc2 == rc and not out2, f"--textfile: exit {rc2}, output {out2!r}")
            seen = parse_exposition(read_bytes(textfile))
            check(same_series(as_self(seen, metrics.pid), as_self(samples, itself)),
                  f"--textfile wrote other series than standard output:\n{diff(seen, samples)}")
            scraped = parse_exposition(http_get(f"http://127.0.0.1:{exporter_port}/metrics"),
                                       strict=False)
            check(scraped.get(("node_textfile_scrape_error", ())) == 0,
                  "node_exporter could not read the file")
            korvane = {k: v for k, v in scraped.items() if k[0].startswith("korvane_")}
            check(same_series(without_empty_labels(korvane), without_empty_labels(seen), exact=True),
                  f"node_exporter read other series:\n{diff(korvane, seen)}")
        except Failure as e:
            raise Failure(f"scenario {name}: {e}")
        print(f"   ok  {name}: exit {rc}, {len(samples)} series")


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def as_self(samples, pid):
    """The samples with the PID of the run that gave them as "self"."""
    return {(n, tuple((k, "self" if k == "pid" and v == pid else v) for k, v in labels)): value
            for (n, labels), value in samples.items()}


def same_series(a, b, exact=False):
    """The same series, and the same values apart from the collection's own
    timing (two runs)."""
    if set(a) != set(b):
        return False
    timing = ("korvane_collect_duration_seconds", "korvane_collect_timestamp_seconds")
    return all(a[k] == b[k] or (not exact and k[0] in timing) for k in a)


def diff(a, b):
    a, b = without_empty_labels(a), without_empty_labels(b)
    lines = [f"  only read back: {k} {a[k]}" for k in a if k not in b]
    lines += [f"  only written:   {k} {b[k]}" for k in b if k not in a]
    lines += [f"  {k}: {a[k]} read back, {b[k]} written" for k in a if k in b and a[k] != b[k]]
    return "\n".join(lines[:20])


# ---------------------------------------------------------------- part two

# What the fleet's scenarios imply, per host: (gpu, worker or PID) -> SM
# utilization, and memory held (no entry: no memory series).
SM = {
    "a": {("0", "W1"): 0.50, ("0", "W2"): 0.25, ("1", "W1"): 0.30, ("1", "W2B"): 0.0},
    "b": {("0", "W3"): 0.70, ("0", "W4"): 0.20, ("0", UNKNOWN_PID): 0.10},
    "c": {("0", "W1"): 0.40},
}
MEMORY = {
    "a": {("0", "W1"): 4294967296, ("0", "W2"): 1073741824,
          ("1", "W1"): 2147483648, ("1", "W2B"): 536870912},
    "b": {("0", "W3"): 8589934592, ("0", UNKNOWN_PID): 268435456},
    "c": {("0", "W1"): 1073741824},
}
# Process names: NVML's, else the OS's image name ("sleep").
NAMES = {
    "a": {"W1": "/usr/bin/python3", "W2": "/opt/blender/blender", "W2B": "sleep"},
    "b": {"W3": 'train "big" C:\\models\\x\n# TYPE korvane_up counter',
          "W4": "\ufffd\ufffdworker", UNKNOWN_PID: "/usr/bin/ghost"},
    "c": {"W1": "sleep"},
}


def second_round(host, text):
    """Host a: W2 has ended, its lines go. Host c: the driver is gone."""
    if host == "a":
        return "".join(line for line in text.splitlines(True) if "@W2@" not in line)
    if host == "c":
        return "init 9\n" + text
    return text


def without(table, host, role=None):
    """The table with host's entries of role (all, when role is None) gone."""
    return {h: {k: v for k, v in rows.items() if h != host or (role and k[1] != role)}
            for h, rows in table.items()}


class Prometheus:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}/api/v1/query?"

    def query(self, promql, at=None):
        """The instant vector answering promql (at a Unix time, else now) as
        [(labels, value)]."""
        args = {"query": promql}
        if at is not None:
            args["time"] = f"{at:.3f}"
        body = json.loads(http_get(self.base + urllib.parse.urlencode(args)))
        check(body.get("status") == "success", f"{promql}: {body}")
        check(body["data"]["resultType"] == "vector", f"{promql}: not a vector: {body}")
        return [(r["metric"], float(r["value"][1])) for r in body["data"]["result"]]

    def samples(self, selector, seconds):
        """The stored samples of selector over the last seconds, as
        [(labels, [(time stamp, value)])]."""
        body = json.loads(http_get(self.base + urllib.parse.urlencode(
            {"query": f"{selector}[{seconds}s]"})))
        check(body.get("status") == "success", f"{selector}: {body}")
        return [(r["metric"], [(float(t), float(v)) for t, v in r["values"]])
                for r in body["data"]["result"]]

    def api(self, path):
        body = json.loads(http_get(self.base.replace("/api/v1/query?", "/api/v1/") + path))
        check(body.get("status") == "success", f"{path}: {body}")
        return body["data"]

    def by(self, promql, *labels, at=None):
        """The answer as {label values: value}."""
        answer = {}
        for metric, value in self.query(promql, at):
            key = tuple(metric.get(label, "") for label in labels)
            check(key not in answer, f"{promql}: {key} twice")
            answer[key] = value
        return answer


def close(a, b):
    return set(a) == set(b) and all(math.isclose(a[k], b[k], rel_tol=1e-9, abs_tol=1e-12)
                                    for k in a)


def expect(prom, promql, labels, expected):
    got = prom.by(promql, *labels)
    check(close(got, expected), f"{promql}\n     got {sorted(got.items())}\n"
          f"expected {sorted(expected.items())}")


def role_pid(workers, role):
    return str(workers[role].pid) if role in workers else role


def fleet_answers(prom, workers, sm, memory, up, recorded):
    """Checks the fleet's answers against the tables; returns nothing."""
    facts = {role: os_facts(p.pid) for role, p in workers.items() if p.poll() is None}
    facts[UNKNOWN_PID] = ("", "")

    by_user = {}
    for rows in sm.values():
        for (_, role), value in rows.items():
            key = (facts[role][0],)
            by_user[key] = by_user.get(key, 0) + value
    expect(prom, "sum by (user) (korvane_process_sm_utilization_ratio)", ["user"], by_user)
    if recorded:
        expect(prom, "user:korvane_process_sm_utilization_ratio:sum", ["user"], by_user)

    for host, rows in memory.items():
        per_session = {}
        for (_, role), value in rows.items():
            key = (facts[role][1],)
            per_session[key] = per_session.get(key, 0) + value
        expect(prom, f'sum by (session) (korvane_process_memory_used_bytes{{host="{host}"}})',
               ["session"], per_session)

    expect(prom, "korvane_up", ["host"], {(h,): v for h, v in up.items()})
    expect(prom, 'node_textfile_scrape_error{job="fleet"}', ["host"], {(h,): 0 for h in up})
    expect(prom, 'up{job="fleet"}', ["host"], {(h,): 1 for h in up})

    # Names through the join, the top three processes by SM utilization.
    top = sorted(((v, h, gpu, role) for h, rows in sm.items() for (gpu, role), v in rows.items()),
                 reverse=True)[:3]
    expect(prom, "topk(3, korvane_process_sm_utilization_ratio"
           " * on(gpu, uuid, pid) group_left(name) korvane_process_info)",
           ["host", "gpu", "pid", "user", "name"],
           {(h, gpu, role_pid(workers, role), facts[role][0], NAMES[h][role]): v
            for v, h, gpu, role in top})
    expect(prom, 'korvane_process_info{host="b"}', ["pid", "session", "user", "name"],
           {(role_pid(workers, r), facts[r][1], facts[r][0], NAMES["b"][r]): 1 for r in NAMES["b"]})


def wait_for_files(prom, hosts, written):
    """Waits until Prometheus has scraped every host's file as last written
    (node_textfile_mtime_seconds), so that every answer is of that round."""
    deadline = time.monotonic() + WAIT
    while True:
        got = prom.by('node_textfile_mtime_seconds{file=~".*korvane[.]prom"}', "host")
        if all(abs(got.get((h,), 0) - written[h]) < 1 for h in hosts):
            return
        check(time.monotonic() < deadline,
              f"no scrape of the new files in {WAIT} s: {got}, written {written}")
        time.sleep(0.2)


def wait_for(what, predicate):
    deadline = time.monotonic() + WAIT
    while True:
        last = predicate()
        if last is True:
            return
        check(time.monotonic() < deadline, f"{what}: not in {WAIT} s: {last}")
        time.sleep(0.2)


def write_round(metrics, workers, hosts, texts, last_written):
    """Writes every host's textfile; the file times are in a later second than
    the last round's, so that a scrape of either round is told apart."""
    if last_written:
        while int(time.time()) <= int(max(last_written.values())):
            time.sleep(0.05)
    written = {}
    for h, (folder, _) in hosts.items():
        path = os.path.join(folder, "korvane.prom")
        rc, out, err = metrics.run(fill(texts[h], workers), "host-" + h, "--textfile", path)
        check(rc in (0, 1) and not out, f"host {h}: exit {rc}, {err!r}")
        written[h] = os.stat(path).st_mtime
    return written


def fleet(procs, metrics, workers, tmp, tools, hosts, long_host, cgroups):
    """Hosts a, b and c in two rounds, then host d, the long-running one (its
    node_exporter scraped from the start, as job "long", with no file until
    its program runs; its own listener scraped directly, as job "direct",
    with no answer until it runs)."""
    direct_port = free_port()
    short_port = free_port()
    texts = {h: read(os.path.join(HERE, "fleet", h + ".scenario")) for h in hosts}
    config = os.path.join(tmp, "prometheus.yml")
    # The rules as shipped, but for the held-but-idle alert's hour.
    rules = os.path.join(tmp, "korvane.rules.yml")
    with open(rules, "w") as f:
        shipped = read(RULES)
        check(shipped.count("for: 1h") == 1, "not one rule held for an hour")
        f.write(shipped.replace("for: 1h", f"for: {HELD_IDLE_FOR}s"))
    with open(config, "w") as f:
        f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                "  evaluation_interval: 1s\n"
                f"rule_files:\n  - {json.dumps(rules)}\n"
                "scrape_configs:\n  - job_name: fleet\n    static_configs:\n")
        for h, (_, port) in hosts.items():
            f.write(f"      - targets: ['127.0.0.1:{port}']\n        labels: {{host: {h}}}\n")
        f.write("  - job_name: long\n    static_configs:\n"
                f"      - targets: ['127.0.0.1:{long_host[1]}']\n        labels: {{host: d}}\n")
        f.write("  - job_name: direct\n    static_configs:\n"
                f"      - targets: ['127.0.0.1:{direct_port}']\n"
                "        labels: {host: d-direct}\n")

    written = write_round(metrics, workers, hosts, texts, None)
    server, port = start_server(
        procs,
        lambda port: [tools["prometheus"], f"--config.file={config}",
                      f"--storage.tsdb.path={os.path.join(tmp, 'tsdb')}",
                      f"--web.listen-address=127.0.0.1:{port}"],
        "/-/ready", os.path.join(tmp, "prometheus.log"), "Prometheus")
    prom = Prometheus(port)
    print(f"   Prometheus on 127.0.0.1:{port}, hosts "
          + ", ".join(f"{h} on {p}" for h, (_, p) in hosts.items()))

    wait_for_files(prom, hosts, written)
    up = {"a": 1, "b": 1, "c": 1}
    fleet_answers(prom, workers, SM, MEMORY, up, recorded=False)
    # The rules are evaluated apart from the scrapes: their answers follow
    # within a few evaluations.
    wait_for("the recording rules", lambda: answers_pass(
        lambda: fleet_answers(prom, workers, SM, MEMORY, up, recorded=True)))
    print("   ok  first round: SM by user, memory per session, korvane_up, names, join")

    # W2 ends, host c loses its driver.
    procs.end(workers.pop("W2"))
    texts = {h: second_round(h, t) for h, t in texts.items()}
    written = write_round(metrics, workers, hosts, texts, written)
    wait_for_files(prom, hosts, written)
    sm, memory = without(without(SM, "a", "W2"), "c"), without(without(MEMORY, "a", "W2"), "c")
    up = {"a": 1, "b": 1, "c": 0}
    fleet_answers(prom, workers, sm, memory, up, recorded=False)
    expect(prom, 'korvane_error_info{host="c"}', ["call", "error", "gpu"],
           {("nvmlInit_v2", "Driver Not Loaded", ""): 1})
    wait_for("the recording rules", lambda: answers_pass(
        lambda: fleet_answers(prom, workers, sm, memory, up, recorded=True)))
    print("   ok  second round: W2 ended on a, NVML failing on c")

    print("== prometheus: host d, korvane-metrics running on a timeline")
    long_running(procs, metrics, workers, tools["promtool"], prom, long_host[0], direct_port,
                 cgroups)

    print("== prometheus: a job of one second, its textfile scraped every"
          f" {int(TEXTFILE_SCRAPE)} s, its listener every {int(SHORT_SCRAPE)} s beside a"
          " reader every second")
    # Host d's node_exporter (its own run ended) and a listener of its own:
    # jobs added now, the configuration read again.
    with open(config, "a") as f:
        f.write(f"  - job_name: short\n    scrape_interval: {int(TEXTFILE_SCRAPE)}s\n"
                f"    scrape_timeout: 10s\n    static_configs:\n"
                f"      - targets: ['127.0.0.1:{long_host[1]}']\n"
                "        labels: {host: e, instance: short-e}\n")
        f.write(f"  - job_name: short-direct\n    scrape_interval: {int(SHORT_SCRAPE)}s\n"
                f"    scrape_timeout: 10s\n    static_configs:\n"
                f"      - targets: ['127.0.0.1:{short_port}']\n"
                "        labels: {host: e-direct, instance: short-e-direct}\n")
    server.send_signal(signal.SIGHUP)
    wait_for("the short jobs configured", lambda: answers_pass(lambda: check(
        {t["labels"].get("job") for t in prom.api("targets")["activeTargets"]}
        >= {"short", "short-direct"}, "not yet")))
    short_job(procs, metrics, prom, long_host[0], short_port)

    print("== prometheus: host k, a Kubernetes node: who holds its GPUs, held but idle")
    held_idle(procs, metrics, workers, prom, server, config, tmp)


SHORT_SCRAPE = 10.0  # seconds: the scrape interval of the short job's listener
TEXTFILE_SCRAPE = 30.0  # seconds: node_exporter's, for the short job's textfile
TEXTFILE_WRITE = 15.0  # seconds: the short job's --textfile.interval (the service's)
HOLD = 60.0  # seconds: the default --usage.hold, long enough for two scrapes at 30 s
# A job on GPU 0, busy at 80 % for one second from 12 s on the stand-in's
# clock: its owner (a pid no OS process has: no user, no session) comes and
# goes between two scrapes.
SHORT_TIMELINE = """count 0 1
sample-period 100
device 0 memory 0 85899345920 79456894976 6442450944
device 0 process 99999990 12000 13000 1073741824
device 0 busy 99999990 12000 13000 80 0 0 0
"""


def short_job(procs, metrics, prom, folder, port):
    """korvane-metrics at the default hold, with its textfile in host d's
    folder (after host d's own run has ended), written every 15 s and read
    by node_exporter at a scrape every 30 s, and a listener of its own,
    scraped every 10 s by Prometheus while another reader takes it every
    second (GET and HEAD in turn). The short job's owner is published at 0
    for the hold whoever reads, so each target's first sample of it is 0 and
    increase() counts the job whole. increase() is read at the time of the
    target's last sample over a window that holds its first: then it neither
    extrapolates towards the end nor below the first sample's 0, and gives
    the change between them exactly."""
    path = os.path.join(folder, "korvane.prom")
    p = metrics.start(procs, SHORT_TIMELINE, "host-e", "--textfile", path,
                      "--textfile.interval", f"{int(TEXTFILE_WRITE)}s",
                      "--poll-interval", f"{int(POLL * 1000)}ms",
                      "--web.listen-address", f"127.0.0.1:{port}")
    reads = [0]
    done = threading.Event()

    def reader():
        while not done.wait(1.0):
            method = "HEAD" if reads[0] % 2 else "GET"
            try:
                request = urllib.request.Request(f"http://127.0.0.1:{port}/metrics",
                                                 method=method)
                with urllib.request.urlopen(request, timeout=2.0) as r:
                    r.read()
                reads[0] += 1
            except OSError:
                pass

    third = threading.Thread(target=reader, daemon=True)
    third.start()
    truth = 0.8
    series = 'korvane_usage_sm_busy_seconds_total{host="%s",user="",session=""}'
    # The job is seen at about 12 s; its time shows after the hold, in the
    # file at the next write, in Prometheus at the next scrape.
    deadline = time.monotonic() + 12 + HOLD + TEXTFILE_WRITE + 2 * TEXTFILE_SCRAPE + WAIT
    history = {}
    try:
        while time.monotonic() < deadline:
            history = {h: prom.samples(series % h, 600) for h in ("e", "e-direct")}
            if all(v and v[0][1][-1][1] > 0 for v in history.values()):
                break
            time.sleep(1.0)
    finally:
        done.set()
        third.join(timeout=WAIT)
    for h, found in history.items():
        what = "the listener" if h.endswith("direct") else "node_exporter"
        check(len(found) == 1, f"the short job through {what}: series {found}")
        values = found[0][1] if found else []
        check(values and values[-1][1] > 0, f"the short job's time never reached {what}:"
              f" {values}")
        check(values[0][1] == 0, f"through {what} the first sample is {values[0][1]}, not 0")
        last = values[-1][0]
        got = list(prom.by(f"sum(increase({series % h}[10m]))", at=last).values())[0]
        check(truth * 0.97 - POLL * 0.8 <= got <= truth * 1.03 + POLL * 0.8,
              f"increase() of the short job through {what}: {got:.3f}, truth {truth}")
        zeros = sum(1 for _, v in values if v == 0)
        print(f"   ok  through {what}: {zeros} samples at 0, then increase() {got:.3f}"
              f" of the job's {truth} GPU-seconds")
    check(reads[0] >= 20, f"the reader beside Prometheus took only {reads[0]} texts")
    print(f"   ok  a reader took {reads[0]} texts meanwhile")
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(timeout=WAIT)
    finally:
        procs.end(p)


def answers_pass(run):
    try:
        run()
        return True
    except Failure as e:
        return str(e)


# -------------------------------------------------------------- part three

TIMELINE = os.path.join(HERE, "fleet", "d.timeline")
POLL = 0.25  # seconds: --poll-interval 250ms
SCRAPE = 1.0  # seconds: the scrape interval


class Truth:
    """What host d's timeline implies, per worker (its @ROLE@): SM busy
    seconds (SM/100 x the busy lines' lengths) and one poll's worth of them
    (SM/100 x the poll interval, per line, as each line is an owner's), the
    byte-seconds held by a worker whose list entries all end, the owner rows
    (GPU, worker), and when the last busy line and the last ending entry end
    (seconds on the stand-in's clock)."""

    def __init__(self, text):
        self.sm, self.worth, self.held, self.rows = {}, {}, {}, set()
        self.busy, self.busy_end, self.gone_at, open_ended = [], 0.0, {}, set()
        for line in text.splitlines():
            w = line.split("#")[0].split()
            if len(w) < 6 or w[0] != "device" or w[2] not in ("busy", "process"):
                continue
            role, start, end = w[3].strip("@"), int(w[4]) / 1000, w[5]
            check(end != "end" or w[2] == "process", f"a busy line without an end: {line}")
            if w[2] == "process":
                self.rows.add((w[1], role))
                if end == "end":
                    open_ended.add(role)
                else:
                    held = int(w[6]) * (int(end) / 1000 - start)
                    self.held[role] = self.held.get(role, 0) + held
                    self.gone_at[role] = max(self.gone_at.get(role, 0), int(end) / 1000)
                continue
            end, share = int(end) / 1000, int(w[6]) / 100
            self.sm[role] = self.sm.get(role, 0) + share * (end - start)
            self.worth[role] = self.worth.get(role, 0) + share * POLL
            self.busy.append((role, start, end, share))
            self.busy_end = max(self.busy_end, end)
        for role in open_ended:
            self.held.pop(role, None)
            self.gone_at.pop(role, None)

    def steady_rate(self, a, b):
        """Per worker busy throughout [a, b] or not at all in it: its rate."""
        rates, partial = {}, set()
        for role, start, end, share in self.busy:
            if start <= a and b <= end:
                rates[role] = rates.get(role, 0) + share
            elif start < b and a < end:
                partial.add(role)
            else:
                rates.setdefault(role, 0)
        return {r: v for r, v in rates.items() if r not in partial}


def grouped(table, key_of):
    """{worker: value} summed as {key_of(worker): value}."""
    out = {}
    for role, value in table.items():
        out[key_of(role)] = out.get(key_of(role), 0) + value
    return out


def within(got, expected, low, high, what):
    check(set(got) == set(expected), f"{what}: got {sorted(got)}, expected {sorted(expected)}")
    for k in expected:
        check(low(k) <= got[k] <= high(k),
              f"{what} {k}: {got[k]:.4f}, expected {expected[k]:.4f}"
              f" ({low(k):.4f} to {high(k):.4f})")


def textfile_samples(path):
    """The long run's file, which its program replaces by a rename."""
    samples = parse_exposition(read_bytes(path))
    check(("korvane_up", ()) in samples, f"{path} without korvane_up")
    return samples


OPEN_METRICS = "application/openmetrics-text; version=1.0.0; charset=utf-8"


def open_metrics(prom, port):
    """The listener answers Prometheus' own Accept with OpenMetrics, which
    Prometheus takes: the counters' _created series are stored (Prometheus
    2.x ingests them as series of their own; with created-timestamp
    ingestion they become the counters' start). prometheus_client's strict
    OpenMetrics parser reads the answer too."""
    request = urllib.request.Request(f"http://127.0.0.1:{port}/metrics", headers={
        "Accept": "application/openmetrics-text;version=1.0.0,application/openmetrics-text;"
                  "version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1"})
    with urllib.request.urlopen(request, timeout=2.0) as r:
        kind, body = r.headers.get("Content-Type"), r.read().decode()
    check(kind == OPEN_METRICS, f"Content-Type {kind!r} for Prometheus' Accept")
    check(body.endswith("\n# EOF\n") and body.count("# EOF") == 1, "no single # EOF at the end")
    try:
        from prometheus_client.openmetrics import parser
    except ImportError:
        raise Failure("prometheus_client is not installed (python3-prometheus-client)")
    try:
        families = {f.name: f for f in parser.text_string_to_metric_families(body)}
    except ValueError as e:
        raise Failure(f"prometheus_client's OpenMetrics parser: {e}\n{body[:2000]}")
    usage = families.get("korvane_usage_sm_busy_seconds")
    check(usage is not None and usage.type == "counter" and usage.samples,
          "no korvane_usage_sm_busy_seconds counter family")
    names = {s.name for s in usage.samples}
    check(names == {"korvane_usage_sm_busy_seconds_total", "korvane_usage_sm_busy_seconds_created"},
          f"counter samples: {names}")
    check(families.get("process_cpu_seconds") and families["process_cpu_seconds"].type
          == "counter", "process_cpu_seconds not a counter family")
    print(f"   ok  OpenMetrics for Prometheus' Accept: {len(families)} families through"
          " prometheus_client's parser")
    wait_for("the _created series from the direct scrape", lambda: answers_pass(lambda: check(
        prom.by('count(korvane_usage_sm_busy_seconds_created{host="d-direct"})'),
        "not stored")))
    created = prom.by('min(korvane_usage_sm_busy_seconds_created{host="d-direct"})')
    first = list(created.values())[0]
    check(time.time() - 120 < first <= time.time(), f"_created {first} not of this run")
    print("   ok  Prometheus scraped OpenMetrics: korvane_usage_sm_busy_seconds_created stored")


def long_running(procs, metrics, workers, promtool, prom, folder, direct_port, cgroups):
    """korvane-metrics running on with its textfile in host d's folder and
    its listener scraped directly: the counters as Prometheus has them from
    both, by user (and by pod and Slurm job, where cgroups could be made),
    against the timeline's truth once it stands still; increase() and rate()
    on them; the recording rules on them; the dashboard's queries; then a
    stop by SIGTERM, after which the direct target is down."""
    text = read(TIMELINE)
    truth = Truth(text)
    # D1 in a pod's container, D2 in a Slurm job, as their runtimes place them.
    placed = cgroups.pod(workers["D1"].pid) and cgroups.slurm_job(workers["D2"].pid)
    if not placed:
        print("   --  no writable cgroup hierarchy (needs root): no pod or Slurm job labels")
    facts = {role: os_facts(workers[role].pid) for _, role in truth.rows}
    user = lambda role: (facts[role][0],)
    session = lambda role: (facts[role][1],)
    path = os.path.join(folder, "korvane.prom")
    started = time.time()
    # Sessions asked for: Linux leaves them out of the owners by default.
    p = metrics.start(procs, fill(text, workers), "host-d", "--textfile", path,
                      "--textfile.interval", "500ms", "--poll-interval", f"{int(POLL * 1000)}ms",
                      "--usage.hold", "2s", "--web.listen-address", f"127.0.0.1:{direct_port}",
                      "--usage.labels", "user,session,pod_uid,container_id,slurm_job")

    # Running: the processes under the users and sessions the OS gives, the
    # exposition with its counters valid for promtool.
    expected = {(gpu, str(workers[role].pid), *facts[role]): 1 for gpu, role in truth.rows}
    wait_for("host d's processes in Prometheus", lambda: answers_pass(lambda: expect(
        prom, 'korvane_process_info{host="d"}', ["gpu", "pid", "user", "session"], expected)))
    data = read_bytes(path)
    samples = parse_exposition(data)
    check(("korvane_up", ()) in samples and samples[("korvane_up", ())] == 1, "korvane_up not 1")
    lint = subprocess.run([promtool, "check", "metrics"], input=data, capture_output=True,
                          timeout=WAIT)
    check(lint.returncode == 0 and not lint.stdout and not lint.stderr,
          f"promtool check metrics on the long run's file:\n"
          f"{(lint.stdout + lint.stderr).decode(errors='replace')}")
    print(f"   ok  running: {len(truth.rows)} processes by user and session,"
          f" its file passes promtool check metrics")
    open_metrics(prom, direct_port)

    # A worker whose list entries end leaves the list; then its process ends.
    for role in sorted(truth.gone_at):
        pid = str(workers[role].pid)
        wait_for(f"{role} off the list", lambda: not any(
            ("pid", pid) in labels for _, labels in textfile_samples(path)) or "still listed")
        procs.end(workers.pop(role))

    # The counters stand still once the last busy line has ended: wait for a
    # scrape of a file written after that (with a poll's and a write's lag).
    settled = started + truth.busy_end + 1.5
    time.sleep(max(0.0, settled - time.time()))
    wait_for("a scrape of host d after its busy lines", lambda: all(
        v >= settled for v in prom.by('node_textfile_mtime_seconds{host="d"}', "file").values())
        or "not yet")

    # GPU-seconds by user: the counters, within 3 % and a poll's worth.
    counted = prom.by('sum by (user) (korvane_usage_sm_busy_seconds_total{host="d"})', "user")
    by_user, worth = grouped(truth.sm, user), grouped(truth.worth, user)
    slack = lambda k: 0.03 * by_user[k] + worth[k] + 1e-9
    within(counted, by_user, lambda k: by_user[k] - slack(k), lambda k: by_user[k] + slack(k),
           "SM busy seconds by user")
    # Over a window that spans the run, increase() extrapolates: at each end
    # by at most 1.1 scrape intervals' worth of the counter's mean rate over
    # the run (at the start not below zero, and the counters begin at 0).
    span = time.time() - started
    stretch = 1 + 2 * 1.1 * SCRAPE / (span - 2 * SCRAPE)
    increased = prom.by('sum by (user) (increase(korvane_usage_sm_busy_seconds_total{host="d"}[5m]))',
                        "user")
    within(increased, by_user, lambda k: by_user[k] - slack(k),
           lambda k: (by_user[k] + slack(k)) * stretch, "increase() of SM busy seconds by user")
    for k in sorted(by_user):
        print(f"   ok  user {k[0]}: {by_user[k]:.3f} GPU-seconds truth,"
              f" {counted[k]:.3f} counted, {increased[k]:.3f} by increase([5m])")
    # The same host scraped directly from its listener: the same answer.
    wait_for("the direct scrape after the busy lines", lambda: all(
        v >= settled for v in prom.by('korvane_collect_timestamp_seconds{host="d-direct"}',
                                      "instance").values()) or "not yet")
    direct = prom.by('sum by (user) (korvane_usage_sm_busy_seconds_total{host="d-direct"})',
                     "user")
    within(direct, by_user, lambda k: by_user[k] - slack(k), lambda k: by_user[k] + slack(k),
           "SM busy seconds by user, scraped directly")
    expect(prom, 'up{job="direct"}', [], {(): 1})
    # Prometheus asks for gzip: the answer is two gzip members, the poll's
    # and the exporter's own figures', and both reach the database.
    own = prom.by('process_start_time_seconds{job="direct"}')
    check(len(own) == 1 and list(own.values())[0] > 0,
          f"the exporter's own figures (the second gzip member) not ingested: {own}")
    print("   ok  scraped directly (job direct): " + ", ".join(
        f"{k[0]} {direct[k]:.3f}" for k in sorted(direct)))
    if placed:
        # GPU-seconds by pod and by Slurm job, with no pid in the labels.
        pods = prom.by('sum by (pod_uid, container_id) '
                       '(korvane_usage_sm_busy_seconds_total{host="d",pod_uid!=""})',
                       "pod_uid", "container_id")
        jobs = prom.by('sum by (slurm_job) '
                       '(korvane_usage_sm_busy_seconds_total{host="d",slurm_job!=""})',
                       "slurm_job")
        pod_key = (Cgroups.POD_UID, "containerd://" + Cgroups.CONTAINER)
        within(pods, {pod_key: truth.sm["D1"]},
               lambda k: truth.sm["D1"] - 0.03 * truth.sm["D1"] - truth.worth["D1"],
               lambda k: truth.sm["D1"] + 0.03 * truth.sm["D1"] + truth.worth["D1"],
               "SM busy seconds by pod")
        within(jobs, {(Cgroups.JOB,): truth.sm["D2"]},
               lambda k: truth.sm["D2"] - 0.03 * truth.sm["D2"] - truth.worth["D2"],
               lambda k: truth.sm["D2"] + 0.03 * truth.sm["D2"] + truth.worth["D2"],
               "SM busy seconds by Slurm job")
        print(f"   ok  by pod {pods[pod_key]:.3f} (truth {truth.sm['D1']:.3f}),"
              f" by Slurm job {jobs[(Cgroups.JOB,)]:.3f} (truth {truth.sm['D2']:.3f})")
    # An ended worker's time stays: its memory held, and every owner's process.
    for role, held in truth.held.items():
        got = prom.by('korvane_usage_memory_used_byte_seconds_total{host="d",'
                      f'session="{facts[role][1]}"}}', "user")
        bound = 0.03 * held + held / (truth.gone_at[role]) * POLL
        within(got, {user(role): held}, lambda k: held - bound, lambda k: held + bound,
               f"byte-seconds held by ended {role}")
        print(f"   ok  ended {role}: {held:.4g} byte-seconds truth, {got[user(role)]:.4g} counted")
    expect(prom, 'sum by (user) (korvane_usage_processes_total{host="d"})', ["user"],
           grouped({(g, r): 1 for g, r in truth.rows}, lambda row: user(row[1])))

    # rate() over a window inside the busy lines (the scrapes lag the polls
    # by up to a write interval and a poll), by session: each worker's share.
    at_end = truth.busy_end - 1.0
    window = 8.0
    rates = truth.steady_rate(at_end - window - 1.0, at_end)
    at_end += started
    check(len(rates) >= 2, f"the timeline has too few steady workers: {rates}")
    got = prom.by(f'sum by (session) (rate(korvane_usage_sm_busy_seconds_total{{host="d"}}'
                  f'[{int(window)}s]))', "session", at=at_end)
    got = {k: v for k, v in got.items() if k in {session(r) for r in rates}}
    expected = grouped(rates, session)
    within(got, expected, lambda k: expected[k] * 0.85 - 0.02, lambda k: expected[k] * 1.15 + 0.02,
           f"rate() by session at {window:.0f} s before the busy lines' end")
    print("   ok  rate() by session: " + ", ".join(
        f"{expected[k]:.2f} expected, {got[k]:.3f} got" for k in sorted(expected)))

    # A GPU's owners together are never credited more than the GPU's own
    # busy time (their rows lag its samples by up to a poll: 0.05 of slack).
    for at in (at_end, at_end - window):
        device = prom.by(f'sum by (gpu) (rate(korvane_gpu_sm_busy_seconds_total{{host="d"}}'
                         f'[{int(window)}s]))', "gpu", at=at)
        owners = prom.by(f'sum by (gpu) (rate(korvane_usage_sm_busy_seconds_total{{host="d"}}'
                         f'[{int(window)}s]))', "gpu", at=at)
        check(device and set(owners) <= set(device), f"device rates {device}, owners' {owners}")
        for k, v in owners.items():
            check(v <= device[k] + 0.05, f"GPU {k[0]}: owners' rate {v:.3f} above the GPU's"
                  f" own {device[k]:.3f}")
    print("   ok  sum by (gpu) of the owners' rate() at most the GPU's own: " + ", ".join(
        f"GPU {k[0]} {owners[k]:.3f} of {device[k]:.3f}" for k in sorted(owners)))
    start_bound(prom, started, settled)
    energy = prom.by('sum by (user) (korvane_usage_energy_joules_total{host="d"})', "user")
    check(energy and all(v > 0 for v in energy.values()), f"energy by user: {energy}")
    print("   ok  energy by user: " + ", ".join(f"{v:.0f} J" for v in energy.values()))

    usage_rules(prom)
    dashboard(prom)
    page_queries(prom)

    # A stop: exit 0 and the file removed.
    p.send_signal(signal.SIGTERM)
    try:
        rc = p.wait(timeout=WAIT)
    except subprocess.TimeoutExpired:
        raise Failure(f"korvane-metrics did not stop within {WAIT} s of SIGTERM")
    finally:
        procs.end(p)
    check(rc == 0, f"korvane-metrics exit {rc} after SIGTERM")
    check(not os.path.exists(path), f"{path} left after the stop")
    wait_for("the direct target down", lambda: answers_pass(
        lambda: expect(prom, 'up{job="direct"}', [], {(): 0})))
    print("   ok  stopped by SIGTERM: exit 0, its textfile removed, up{job=\"direct\"} 0")
    scrapes_panel_keeps(prom, "direct")


def start_bound(prom, started, settled):
    """From the start on, a GPU's own counters (busy time, energy) never
    below the sum of its owners': both start at 0 together, so device minus
    owners is never negative. The counters themselves are compared, as each
    scrape has them, not their rate(): an owner first seen a scrape after its
    GPU makes a series that starts later, and rate() extrapolates the two
    windows differently."""
    checked = 0
    for end in range(1, int(settled - started) + 1):
        at = started + end
        for device_name, owner_name, slack in (
                ("korvane_gpu_sm_busy_seconds_total", "korvane_usage_sm_busy_seconds_total",
                 lambda d: 0.05),
                ("korvane_gpu_energy_joules_total", "korvane_usage_energy_joules_total",
                 lambda d: 0.05 * d + 0.5)):
            device = prom.by(f'sum by (gpu) ({device_name}{{host="d"}})', "gpu", at=at)
            owners = prom.by(f'sum by (gpu) ({owner_name}{{host="d"}})', "gpu", at=at)
            for k, v in owners.items():
                check(k in device and v <= device[k] + slack(device[k]),
                      f"{end} s after the start, GPU {k[0]}: the owners' {owner_name}"
                      f" {v:.3f} above the GPU's own {device.get(k, 0):.3f}")
                checked += 1
    check(checked > 0, "no owners' counters in the first seconds after the start")
    print(f"   ok  after the start, the GPUs' own counters at least their owners' ({checked} checks)")


def usage_rules(prom):
    """The recording rules on the usage counters korvane.rules.yml defines:
    each loaded, answering, and recording what its expression gives at the
    rule's own time stamps (a scrape appended just after an evaluation can
    change an answer once; the next evaluation agrees)."""
    names = re.findall(r"^\s*-\s*record:\s*(\S+)\s*$", read(RULES), re.M)
    loaded = {r["name"]: r["query"] for g in prom.api("rules")["groups"] for r in g["rules"]
              if r.get("type") == "recording"}
    check(set(names) <= set(loaded), f"rules not loaded: {sorted(set(names) - set(loaded))}")
    usage = sorted(n for n in names if "korvane_usage_" in loaded[n])
    for name in usage:
        def agrees():
            recorded = prom.samples(name, 5)
            if not recorded:
                return "no answer"
            at = max(values[-1][0] for _, values in recorded)
            rule = {strip_name(m): v for m, values in recorded for t, v in values if t == at}
            direct = {strip_name(m): v for m, v in prom.query(loaded[name], at=at)}
            if set(rule) != set(direct) or not all(
                    math.isclose(rule[k], direct[k], rel_tol=1e-9, abs_tol=1e-12) for k in rule):
                return f"recorded {sorted(rule.items())}, its expression {sorted(direct.items())}"
            return True
        wait_for(f"rule {name}", agrees)
    print(f"   ok  recording rules on the usage counters: {', '.join(usage) or 'none defined'}")


def strip_name(metric):
    return tuple(sorted((k, v) for k, v in metric.items() if k != "__name__"))


# ---------------------------------------------------------------- dashboard

DASHBOARD = os.path.join(ROOT, "packaging", "grafana", "korvane.json")
# Grafana's variables as the checks set them: every host, a range and a rate
# window that span the run.
VARIABLES = [("${host}", ".*"), ("$host", ".*"), ("${node}", ".*"), ("$node", ".*"),
             ("$__rate_interval", "1m"),
             ("$__range", "5m"), ("$__interval", "15s")]
# What a panel's queries must answer given the fleet's state (host c's driver
# gone, every file readable and fresh): something, nothing, or, for the
# panels by a cgroup's label, something where a usage series has the label.
ANSWERS = {
    "Unreadable textfiles": "nothing",
    "Stale hosts": "nothing",
    "GPU-seconds by pod": "pod_uid",
    "GPU-seconds by Slurm job": "slurm_job",
    "Energy by pod": "pod_uid",
    "Energy by Slurm job": "slurm_job",
    # Host a's health figures stand still, so their increase() over the
    # range is none: the query must be valid, whatever it answers.
    "GPU errors": "anything",
    # Host k's kubelet answers after the dashboard's check (held_idle).
    "Held but idle": "anything",
}
PANEL_TYPES = {"timeseries", "table", "stat"}
SCRAPES_PANEL = "Scrapes of the exporters (up)"
# The schema version each Grafana release the dashboard may name writes.
SCHEMA_OF_GRAFANA = {"9.0.0": 36}
# Stat panels' colours at given values, from their thresholds.
STAT_COLOURS = {"Hosts failing": {0: "green", 1: "red"}}
# Rows group the panels below them; they have no queries of their own.
ROW = "row"


def dashboard_panels(board):
    """The dashboard checked against the fields Grafana needs; its panels."""
    for field, kind in (("title", str), ("uid", str), ("schemaVersion", int),
                        ("panels", list), ("templating", dict)):
        check(isinstance(board.get(field), kind), f"dashboard: no {field} ({kind.__name__})")
    variables = {v.get("name"): v for v in board["templating"].get("list", [])}
    source = variables.get("datasource", {})
    check(source.get("type") == "datasource" and source.get("query") == "prometheus",
          f"dashboard: no datasource variable of Prometheus: {source}")
    host = variables.get("host", {})
    check(host.get("type") == "query" and host.get("multi") and host.get("includeAll"),
          f"dashboard: the host variable: {host}")
    node = variables.get("node", {})
    check(node.get("type") == "query" and node.get("includeAll") and node.get("allValue") == ".*",
          f"dashboard: the node variable: {node}")
    # Import from a file: the data source asked for, and what the board needs.
    inputs = {i.get("name"): i for i in board.get("__inputs", [])}
    check(inputs.get("DS_PROMETHEUS", {}).get("pluginId") == "prometheus",
          f"dashboard: no __inputs DS_PROMETHEUS: {board.get('__inputs')}")
    check(source.get("current", {}).get("value") == "${DS_PROMETHEUS}",
          f"dashboard: the datasource variable does not default to the input: {source}")
    required = {(r.get("type"), r.get("id")) for r in board.get("__requires", [])}
    used = ({("panel", p.get("type")) for p in board["panels"] if p.get("type") != ROW} |
            {("datasource", "prometheus")})
    check(used <= required, f"dashboard: __requires lacks {used - required}")
    grafana = [r.get("version") for r in board["__requires"] if r.get("id") == "grafana"]
    check(len(grafana) == 1 and grafana[0] in SCHEMA_OF_GRAFANA,
          f"dashboard: __requires names Grafana {grafana}, none of {sorted(SCHEMA_OF_GRAFANA)}")
    check(board["schemaVersion"] == SCHEMA_OF_GRAFANA[grafana[0]],
          f"dashboard: schemaVersion {board['schemaVersion']}, but Grafana {grafana[0]}"
          f" (its __requires) writes {SCHEMA_OF_GRAFANA[grafana[0]]}")
    for title, colours in STAT_COLOURS.items():
        panel = next((p for p in board["panels"] if p.get("title") == title), {})
        steps = panel.get("fieldConfig", {}).get("defaults", {}).get("thresholds", {}).get("steps", [])
        for value, colour in colours.items():
            # Grafana's absolute thresholds: the last step at or below the value.
            got = [st.get("color") for st in steps if st.get("value") is None or st["value"] <= value]
            check(got and got[-1] == colour,
                  f"panel {title}: {got[-1] if got else 'no colour'} at {value}, not {colour}")
    ids, cells = set(), set()
    for panel in board["panels"]:
        title = panel.get("title")
        check(isinstance(title, str) and title, f"a panel without a title: {panel}")
        check(panel.get("id") not in ids and isinstance(panel.get("id"), int),
              f"panel {title}: id {panel.get('id')} not unique")
        ids.add(panel["id"])
        check(panel.get("type") in PANEL_TYPES | {ROW}, f"panel {title}: type {panel.get('type')}")
        grid = panel.get("gridPos", {})
        check(all(isinstance(grid.get(k), int) for k in "hwxy") and grid["w"] > 0 and
              grid["h"] > 0 and grid["x"] >= 0 and grid["x"] + grid["w"] <= 24,
              f"panel {title}: gridPos {grid}")
        mine = {(x, y) for x in range(grid["x"], grid["x"] + grid["w"])
                for y in range(grid["y"], grid["y"] + grid["h"])}
        check(not mine & cells, f"panel {title} overlaps another")
        cells |= mine
        if panel["type"] == ROW:
            check(grid["x"] == 0 and grid["w"] == 24 and grid["h"] == 1 and
                  panel.get("collapsed") is False and panel.get("panels") == [],
                  f"row {title}: an open row across the board, its panels below it: {panel}")
            continue
        check(panel.get("datasource", {}).get("uid") == "${datasource}",
              f"panel {title}: datasource {panel.get('datasource')}")
        targets = panel.get("targets")
        check(isinstance(targets, list) and targets, f"panel {title}: no targets")
        refs = [t.get("refId") for t in targets]
        check(all(refs) and len(set(refs)) == len(refs), f"panel {title}: refIds {refs}")
        for t in targets:
            check(isinstance(t.get("expr"), str) and t["expr"].strip(),
                  f"panel {title} {t.get('refId')}: no expr")
            check(t.get("datasource", {}).get("uid") == "${datasource}",
                  f"panel {title} {t['refId']}: datasource {t.get('datasource')}")
            check('instance=~"$host"' in t["expr"],
                  f"panel {title} {t['refId']}: not by the host variable: {t['expr']}")
    check(set(ANSWERS) <= {p["title"] for p in board["panels"]},
          f"panels named here but not on the dashboard: "
          f"{sorted(set(ANSWERS) - {p['title'] for p in board['panels']})}")
    return [p for p in board["panels"] if p["type"] != ROW], host


def dashboard(prom):
    """Every query of the dashboard against the fleet's server."""
    with open(DASHBOARD) as f:
        board = json.load(f)
    panels, host = dashboard_panels(board)
    # The host variable's query, label_values(METRIC, LABEL), as Grafana asks it.
    m = re.fullmatch(r"label_values\((\w+),\s*(\w+)\)", host.get("definition", ""))
    check(m, f"the host variable's query: {host.get('definition')}")
    hosts = prom.api(f"label/{m.group(2)}/values?" + urllib.parse.urlencode({"match[]": m.group(1)}))
    check(len(hosts) == 5, f"the host variable lists {hosts}, not the fleet's 5 targets")
    queries = 0
    for panel in panels:
        want = ANSWERS.get(panel["title"], "something")
        if want in CGROUP:
            labelled = prom.query(f'{{__name__=~"korvane_usage_.+", {want}!=""}}')
            want = "something" if labelled else "anything"
        for t in panel["targets"]:
            expr = t["expr"]
            for variable, value in VARIABLES:
                expr = expr.replace(variable, value)
            check("$" not in expr, f"panel {panel['title']}: a variable left in {expr}")
            answer = prom.query(expr)
            check(want != "something" or answer,
                  f"panel {panel['title']} {t['refId']}: no data from {expr}")
            check(want != "nothing" or not answer,
                  f"panel {panel['title']} {t['refId']}: {answer} from {expr}, expected nothing")
            queries += 1
    print(f"   ok  dashboard: {len(panels)} panels valid, their {queries} queries answer"
          f" as the fleet implies; the host variable lists {len(hosts)} hosts")


def panel_exprs(title):
    """The expressions of the dashboard's panel of that title, with the
    variables as the checks set them."""
    with open(DASHBOARD) as f:
        board = json.load(f)
    exprs = []
    for panel in board["panels"]:
        if panel["title"] == title:
            for t in panel["targets"]:
                expr = t["expr"]
                for variable, value in VARIABLES:
                    expr = expr.replace(variable, value)
                exprs.append(expr)
    check(exprs, f"no panel {title!r} on the dashboard")
    return exprs


def scrapes_panel_keeps(prom, job):
    """The scrapes panel still shows a job whose every target is down (its
    exporter gone, so none of its series is fresh), at 0."""
    for expr in panel_exprs(SCRAPES_PANEL):
        got = [v for metric, v in prom.query(expr) if metric.get("job") == job]
        check(got and all(v == 0 for v in got), f"panel {SCRAPES_PANEL}: job {job} (all down)"
              f" not at 0: {got} from {expr}")
    print(f"   ok  dashboard: {SCRAPES_PANEL} keeps job {job}, all its targets down, at 0")


# ----------------------------------------------------------- the pages' PromQL

PAGES = [os.path.join(ROOT, "README.md")] + sorted(
    os.path.join(ROOT, "docs", n) for n in os.listdir(os.path.join(ROOT, "docs"))
    if n.endswith(".md"))
METRIC_WORD = re.compile(r"\b(?:korvane|node|windows|kube|up\b)[a-zA-Z0-9_:]*")
EQUAL_MATCHER = re.compile(r'([a-zA-Z_]\w*)\s*=\s*"([^"]*)"')
SET_MATCHER = re.compile(r'([a-zA-Z_]\w*)\s*!=\s*""')


def page_examples():
    """Every PromQL example of the pages as (page:line, expression): in each
    promql block, the lines between one comment (or blank) line and the next."""
    examples = []
    for path in PAGES:
        name = os.path.relpath(path, ROOT)
        inside, lines, first = False, [], 0
        with open(path, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                stripped = line.strip()
                if stripped.startswith("```"):
                    if lines:
                        examples.append((f"{name}:{first}", " ".join(lines)))
                    inside, lines = stripped == "```promql", []
                    continue
                if not inside:
                    continue
                if stripped.startswith("#") or not stripped:
                    if lines:
                        examples.append((f"{name}:{first}", " ".join(lines)))
                    lines = []
                    continue
                if not lines:
                    first = number
                lines.append(stripped)
        check(not inside, f"{name}: a promql block left open")
    return examples


def raw_query(prom, promql):
    """(status, result or error) of an instant query, errors included."""
    url = prom.base + urllib.parse.urlencode({"query": promql})
    try:
        body = json.loads(http_get(url))
    except urllib.error.HTTPError as e:
        body = json.loads(e.read() or b"{}")
    if body.get("status") == "success":
        return True, body["data"]["result"]
    return False, body.get("error", body)


def page_queries(prom):
    """Every PromQL example of the pages evaluates without error against the
    fleet while host d is scraped by two jobs (its textfile and its
    listener); one must also answer where the fleet has what it selects:
    every metric it names, the label values its = matchers ask for, and a
    series with each label its !="" matchers ask for."""
    examples = page_examples()
    check(examples, "no promql block on the pages")
    names = set(prom.api("label/__name__/values"))
    values = {}
    for where, expr in examples:
        ok, answer = raw_query(prom, expr)
        check(ok, f"{where}: {expr}\n     fails: {answer}")
        bare = re.sub(r'"[^"]*"', '""', expr)
        held = set(METRIC_WORD.findall(bare)) <= names
        for label, value in EQUAL_MATCHER.findall(expr):
            if label not in values:
                values[label] = set(prom.api(f"label/{label}/values"))
            held = held and value in values[label]
        for label in SET_MATCHER.findall(expr):
            held = held and bool(prom.query(f'count({{{label}!=""}})'))
        check(not held or answer, f"{where}: {expr}\n     answers nothing, though the fleet has"
              f" what it selects")
    print(f"   ok  the pages' {len(examples)} PromQL examples answer without error"
          " (host d scraped by two jobs)")


# ------------------------------------------------------------ held but idle

# Seconds: the alert's hour in the server's copy of the rules. rate() over
# 5 minutes of a series younger than that divides its increase by the whole
# 5 minutes, so the working GPU (60 % busy) shows under 5 % for its first
# 25 s or so: its pod must not have held it "idle" that long.
HELD_IDLE_FOR = 60
KUBE = os.path.join(ROOT, "tests", "metrics", "kube")
K_GPU = "GPU-cccccccc-0000-4000-8000-00000000000"


def held_idle(procs, metrics, workers, prom, server, config, tmp):
    """Host k's exporter with a fake kubelet beside it: its allocations in
    Prometheus by name, the alert for the pod whose GPU idles and none for
    the one that works, the dashboard panel listing the one."""
    state = os.path.join(tmp, "kubelet.json")
    kubelet_socket = os.path.join(tmp, "kubelet.sock")
    holders = [("train-0", "trainer", 0), ("idle-0", "main", 1)]
    with open(state, "w") as f:
        json.dump({"pods": [{"namespace": "ml", "name": pod, "containers": [
            {"name": c, "devices": [{"resource": "nvidia.com/gpu", "ids": [f"{K_GPU}{gpu}"]}]}]}
            for pod, c, gpu in holders]}, f)
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
    kubelet = procs.start([python, os.path.join(KUBE, "fake_kubelet.py"),
                           os.path.join(ROOT, "metrics", "kube", "pod_resources.proto"),
                           kubelet_socket, state], os.path.join(tmp, "kubelet.log"))
    wait_for("the fake kubelet's socket", lambda: os.path.exists(kubelet_socket) or "not yet")
    port = free_port()
    exporter = metrics.start(procs, fill(read(os.path.join(HERE, "fleet", "k.timeline")),
                                         workers), "host-k",
                             "--web.listen-address", f"127.0.0.1:{port}", "--poll-interval",
                             f"{int(POLL * 1000)}ms", "--kubernetes.pod-resources",
                             kubelet_socket)
    with open(config, "a") as f:
        f.write("  - job_name: kube\n    static_configs:\n"
                f"      - targets: ['127.0.0.1:{port}']\n        labels: {{host: k}}\n")
    server.send_signal(signal.SIGHUP)
    expected = {("ml", pod, c, str(gpu), f"{K_GPU}{gpu}"): 1 for pod, c, gpu in holders}
    wait_for("host k's allocations in Prometheus", lambda: answers_pass(lambda: expect(
        prom, 'korvane_gpu_allocation_info{host="k"}',
        ["namespace", "pod", "container", "gpu", "uuid"], expected)))
    print("   ok  korvane_gpu_allocation_info: ml/train-0 on GPU 0, ml/idle-0 on GPU 1")

    firing = 'ALERTS{alertname="KorvaneGpuHeldIdle", alertstate="firing", host="k"}'
    deadline = time.monotonic() + HELD_IDLE_FOR + 2 * WAIT
    while not answers_pass(lambda: expect(prom, firing, ["namespace", "pod", "gpu"],
                                          {("ml", "idle-0", "1"): 1})) is True:
        check(time.monotonic() < deadline, f"KorvaneGpuHeldIdle for ml/idle-0 alone: not in"
              f" {HELD_IDLE_FOR + 2 * WAIT:.0f} s: {prom.query(firing)}")
        time.sleep(1)
    busy = prom.by('instance_gpu_pod:korvane_gpu_allocation_sm_busy_seconds:rate5m{host="k"}',
                   "pod")
    check(busy.get(("train-0",), 0) > 0.05 and busy.get(("idle-0",), 1) < 0.05,
          f"held GPUs' busy rates: {busy}")
    check(not prom.query('max_over_time(ALERTS{alertname="KorvaneGpuHeldIdle",'
                         ' alertstate="firing", pod="train-0"}[10m])'),
          "KorvaneGpuHeldIdle fired for ml/train-0, which works")
    print(f"   ok  KorvaneGpuHeldIdle fires for ml/idle-0 (GPU 1 at {busy[('idle-0',)]:.3f}),"
          f" not for ml/train-0 (GPU 0 at {busy[('train-0',)]:.3f})")

    with open(DASHBOARD) as f:
        panel = next(p for p in json.load(f)["panels"] if p["title"] == "Held but idle")
    expr = panel["targets"][0]["expr"]
    for variable, value in VARIABLES:
        expr = expr.replace(variable, value)
    # Its hours count the minutes of a subquery: the first one a minute away
    # at most.
    deadline = time.monotonic() + 75
    while True:
        listed = prom.by(expr, "namespace", "pod", "gpu")
        if listed or time.monotonic() > deadline:
            break
        time.sleep(1)
    check(set(listed) == {("ml", "idle-0", "1")} and 0 < listed[("ml", "idle-0", "1")] <= 6 / 60,
          f"the Held but idle panel lists {listed}")
    print(f"   ok  the dashboard's Held but idle panel lists ml/idle-0 on GPU 1")
    procs.end(exporter)
    procs.end(kubelet)


# -------------------------------------------------------------------- main

def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    tools = {}
    for tool, names in (("promtool", ["promtool"]), ("prometheus", ["prometheus"]),
                        ("exporter", ["prometheus-node-exporter", "node_exporter"])):
        found = next(filter(None, map(shutil.which, names)), None)
        check(found, f"{names[0]} is not installed")
        tools[tool] = found

    def stop(signum, frame):
        raise SystemExit(128 + signum)

    for s in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, stop)

    procs = Children()
    cgroups = Cgroups()
    tmp = tempfile.mkdtemp(prefix="korvane-prometheus.")
    ok = False
    try:
        metrics = Metrics(build, tmp)
        workers = start_workers(procs)
        exporters = {}
        for h in ("lint", "a", "b", "c", "d"):
            folder = os.path.join(tmp, "textfiles-" + h)
            os.mkdir(folder)
            _, port = start_server(
                procs,
                lambda port, folder=folder: [
                    tools["exporter"], "--collector.disable-defaults", "--collector.textfile",
                    f"--collector.textfile.directory={folder}",
                    f"--web.listen-address=127.0.0.1:{port}"],
                "/metrics", os.path.join(tmp, f"node-exporter-{h}.log"), "node_exporter")
            exporters[h] = (folder, port)
        print("== prometheus: every scenario through promtool and node_exporter")
        lint_all(metrics, workers, tools["promtool"], exporters["lint"][1], exporters["lint"][0])
        print("== prometheus: a fleet of node_exporters and one server: hosts a, b and c")
        hosts = {h: exporters[h] for h in ("a", "b", "c")}
        fleet(procs, metrics, workers, tmp, tools, hosts, exporters["d"], cgroups)
        ok = True
    except Failure as e:
        print(f"FAILED: {e}", file=sys.stderr)
        for log in sorted(os.listdir(tmp)):
            if log.endswith(".log"):
                print(f"--- {log}:\n{tail(os.path.join(tmp, log), 5)}", file=sys.stderr)
    finally:
        procs.end_all()
        cgroups.remove()
        shutil.rmtree(tmp, ignore_errors=True)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
