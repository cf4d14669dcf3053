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
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
RULES = os.path.join(ROOT, "packaging", "prometheus", "korvane.rules.yml")
UNKNOWN_PID = "4194305"  # above PID_MAX_LIMIT: never a live process
WAIT = 20.0  # seconds any one wait may take


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


# ---------------------------------------------------------------- processes

class Processes:
    """Every process this script starts, ended by PID when it is done."""

    def __init__(self):
        self.running = []

    def start(self, argv, log_path=None, **options):
        log = open(log_path, "wb") if log_path else subprocess.DEVNULL
        try:
            p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log,
                                 stderr=subprocess.STDOUT, **options)
        finally:
            if log_path:
                log.close()
        self.running.append(p)
        return p

    def end(self, p):
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(timeout=5)
        if p in self.running:
            self.running.remove(p)

    def end_all(self):
        for p in list(reversed(self.running)):
            self.end(p)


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
    """The GPU processes of the fleet, each a `sleep` child. As root, W3 runs
    as nobody and W4 as a user ID without a name; W1, W3 and W4 lead sessions
    of their own, W2 and W2B stay in this script's session."""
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

    def run(self, scenario_text, name, *args):
        path = os.path.join(self.tmp, name + ".scenario")
        with open(path, "w") as f:
            f.write(scenario_text)
        env = {k: v for k, v in os.environ.items() if not k.startswith("NVML_STANDIN")}
        env.update(NVML_STANDIN_SCENARIO=path)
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

DEVICE = ("gpu", "uuid")
PROCESS = ("gpu", "uuid", "pid", "session", "user")
FAMILIES = {
    "korvane_up": (),
    "korvane_error_info": ("call", "error", "gpu"),
    "korvane_collect_duration_seconds": (),
    "korvane_collect_timestamp_seconds": (),
    "korvane_gpu_info": ("gpu", "uuid", "name", "pci_bus_id"),
    "korvane_gpu_memory_total_bytes": DEVICE,
    "korvane_gpu_memory_free_bytes": DEVICE,
    "korvane_gpu_memory_used_bytes": DEVICE,
    "korvane_gpu_utilization_ratio": DEVICE,
    "korvane_gpu_memory_utilization_ratio": DEVICE,
    "korvane_gpu_processes": DEVICE,
    "korvane_process_info": PROCESS + ("name",),
    "korvane_process_memory_used_bytes": PROCESS,
    "korvane_process_sm_utilization_ratio": PROCESS,
    "korvane_process_memory_utilization_ratio": PROCESS,
    "korvane_process_encoder_utilization_ratio": PROCESS,
    "korvane_process_decoder_utilization_ratio": PROCESS,
}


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
            check(name in helps and types.get(name) == "gauge",
                  f"{name} without HELP or TYPE gauge before it")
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

    def query(self, promql):
        body = json.loads(http_get(self.base + urllib.parse.urlencode({"query": promql})))
        check(body.get("status") == "success", f"{promql}: {body}")
        return [(r["metric"], float(r["value"][1])) for r in body["data"]["result"]]

    def by(self, promql, *labels):
        """The answer as {label values: value}."""
        answer = {}
        for metric, value in self.query(promql):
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
    expect(prom, "node_textfile_scrape_error", ["host"], {(h,): 0 for h in up})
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


def fleet(procs, metrics, workers, tmp, prometheus, hosts):
    texts = {h: read(os.path.join(HERE, "fleet", h + ".scenario")) for h in hosts}
    config = os.path.join(tmp, "prometheus.yml")
    with open(config, "w") as f:
        f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                "  evaluation_interval: 1s\n"
                f"rule_files:\n  - {json.dumps(RULES)}\n"
                "scrape_configs:\n  - job_name: fleet\n    static_configs:\n")
        for h, (_, port) in hosts.items():
            f.write(f"      - targets: ['127.0.0.1:{port}']\n        labels: {{host: {h}}}\n")

    written = write_round(metrics, workers, hosts, texts, None)
    _, port = start_server(
        procs,
        lambda port: [prometheus, f"--config.file={config}",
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


def answers_pass(run):
    try:
        run()
        return True
    except Failure as e:
        return str(e)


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

    procs = Processes()
    tmp = tempfile.mkdtemp(prefix="korvane-prometheus.")
    ok = False
    try:
        metrics = Metrics(build, tmp)
        workers = start_workers(procs)
        exporters = {}
        for h in ("lint", "a", "b", "c"):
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
        print("== prometheus: a fleet of three node_exporters and one server")
        hosts = {h: exporters[h] for h in ("a", "b", "c")}
        fleet(procs, metrics, workers, tmp, tools["prometheus"], hosts)
        ok = True
    except Failure as e:
        print(f"FAILED: {e}", file=sys.stderr)
        for log in sorted(os.listdir(tmp)):
            if log.endswith(".log"):
                print(f"--- {log}:\n{tail(os.path.join(tmp, log), 5)}", file=sys.stderr)
    finally:
        procs.end_all()
        shutil.rmtree(tmp, ignore_errors=True)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
