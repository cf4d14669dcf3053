#!/usr/bin/env python3
"""The live demo: korvane-metrics running on a simulated machine's hour
(tools/demo-live.timeline, answered by the GPU stand-in) beside Debian's
node_exporter and Prometheus with the shipped rules, all on 127.0.0.1.

  live_demo.py BUILD_DIR [--seconds N] [--png PATH]

Runs N seconds, or until Ctrl-C without --seconds. Prints the URLs, then
every half minute (and at the end) a few of the pages' queries with their
answers; at the end renders PATH (default BUILD_DIR/demo-live.png): each
GPU's busy time beside the time its owners were credited with, and the
energy charged to each user, over the run, from Prometheus' query API.
Every process it starts (the GPU processes, korvane-metrics, node_exporter,
Prometheus) is ended by its PID when it ends, and the cgroups it made (as
root, for the pod and the Slurm job) are removed.
"""

import argparse
import datetime
import json
import os
import pwd
import shutil
import signal
import socket
import sys
import tempfile
import time
import urllib.parse
import urllib.request

from children import Children

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TIMELINE = os.path.join(ROOT, "tools", "demo-live.timeline")
RULES = os.path.join(ROOT, "packaging", "prometheus", "korvane.rules.yml")
SCRAPE = 2  # seconds: Prometheus' scrape and rule interval, the textfile's
WAIT = 20.0  # seconds any one wait for a server may take
POD_UID = "6f1c2d3e-4a5b-4c7d-8e9f-0a1b2c3d4e5f"
CONTAINER = "ab" * 32
JOB = "31337"
# A few of the pages' queries (docs/operating.md), as the demo shows them.
QUERIES = [
    ("GPU use by user now (1 = a kernel running on one GPU all the time)",
     "sum by (user) (korvane_process_sm_utilization_ratio)"),
    ("GPU-seconds by user over the run",
     "sum by (user) (increase(korvane_usage_sm_busy_seconds_total[1d]))"),
    ("GPU hours by Slurm job",
     'sum by (slurm_job) (increase(korvane_usage_sm_busy_seconds_total{slurm_job!=""}[1d])) / 3600'),
    ("GPU-seconds by pod",
     'sum by (pod_uid) (increase(korvane_usage_sm_busy_seconds_total{pod_uid!=""}[1d]))'),
    ("watt-hours by user",
     "sum by (user) (increase(korvane_usage_energy_joules_total[1d])) / 3600"),
    ("each GPU's busy time that no owner was credited with, per second",
     "sum by (instance, gpu) (rate(korvane_gpu_sm_busy_seconds_total[1m]))"
     " - sum by (instance, gpu) (rate(korvane_usage_sm_busy_seconds_total[1m]))"),
    ("the busiest processes, with their names",
     "topk(5, korvane_process_sm_utilization_ratio"
     " * on(instance, gpu, uuid, pid) group_left(name) korvane_process_info)"),
]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(url, timeout=2.0):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.read()


class Demo:
    def __init__(self, tmp):
        self.tmp = tmp
        self.children = Children()  # every process started, ended by PID
        self.cgroups = []  # made here, removed leaf first

    def start(self, argv, log=None, **options):
        """Starts argv in a session of its own: a Ctrl-C reaches only the
        demo, which then asks Prometheus for the plot before ending it."""
        options.setdefault("start_new_session", True)
        return self.children.start(argv, os.path.join(self.tmp, log) if log else None, **options)

    def server(self, make_argv, ready, log, what, **options):
        """Starts a server on a free port (another if it exits: the port
        taken meanwhile); its port once ready answers."""
        for _ in range(3):
            port = free_port()
            p = self.start(make_argv(port), log, **options)
            deadline = time.monotonic() + WAIT
            while time.monotonic() < deadline and p.poll() is None:
                try:
                    get(f"http://127.0.0.1:{port}{ready}")
                    return port
                except OSError:
                    time.sleep(0.1)
            self.end(p)
        sys.exit(f"live demo: {what} did not come up; see {os.path.join(self.tmp, log)}")

    def end(self, p):
        self.children.end(p)

    def end_all(self):
        self.children.end_all()
        for path in reversed(self.cgroups):
            for _ in range(100):
                try:
                    os.rmdir(path)
                    break
                except OSError:
                    time.sleep(0.02)

    def cgroup_top(self):
        if os.geteuid() != 0:
            return None
        for root in ("/sys/fs/cgroup/unified", "/sys/fs/cgroup", "/sys/fs/cgroup/pids"):
            if os.path.exists(os.path.join(root, "cgroup.procs")) and os.access(root, os.W_OK):
                top = os.path.join(root, f"korvane-demo-{os.getpid()}")
                try:
                    os.mkdir(top)
                except OSError:
                    continue
                self.cgroups.append(top)
                return top
        return None

    def place(self, top, pid, *parts):
        at = top
        for part in parts:
            at = os.path.join(at, part)
            if not os.path.isdir(at):
                os.mkdir(at)
                self.cgroups.append(at)
        with open(os.path.join(at, "cgroup.procs"), "w") as f:
            f.write(str(pid))


def workers(demo):
    """The GPU processes: `sleep` children, as other users where the demo
    runs as root; the pod's and the Slurm job's in their cgroups."""
    root = os.geteuid() == 0

    def run(user):
        options = {}
        if root and user is not None:
            options.update(user=user, group=user, extra_groups=[])
        return demo.start(["sleep", "86400"], **options)

    daemon = pwd.getpwnam("daemon").pw_uid if root and _has("daemon") else None
    roles = {"ALICE": run(None), "RENDER": run(65534), "POD": run(daemon), "SLURM": run(65534)}
    top = demo.cgroup_top()
    if top:
        demo.place(top, roles["POD"].pid, "kubepods.slice", "kubepods-besteffort.slice",
                   f"kubepods-besteffort-pod{POD_UID.replace('-', '_')}.slice",
                   f"cri-containerd-{CONTAINER}.scope")
        demo.place(top, roles["SLURM"].pid, "system.slice", "slurmstepd.scope", f"job_{JOB}",
                   "step_0", "user", "task_0")
    return roles, top is not None


def _has(name):
    try:
        pwd.getpwnam(name)
        return True
    except KeyError:
        return False


def query(port, promql):
    url = f"http://127.0.0.1:{port}/api/v1/query?" + urllib.parse.urlencode({"query": promql})
    body = json.loads(get(url))
    return [(r["metric"], float(r["value"][1])) for r in body["data"]["result"]]


def show_queries(port):
    print(f"-- {datetime.datetime.now().strftime('%H:%M:%S')}: the pages' queries", flush=True)
    for what, promql in QUERIES:
        print(f"# {what}\n$ {promql}")
        try:
            answer = query(port, promql)
        except (OSError, ValueError, KeyError) as e:
            print(f"    (failed: {e})")
            continue
        if not answer:
            print("    (no answer yet)")
        for metric, value in sorted(answer, key=lambda a: -a[1]):
            labels = ",".join(f'{k}="{v}"' for k, v in sorted(metric.items())
                              if k not in ("instance", "job", "uuid"))
            print(f"    {{{labels}}} = {value:.6g}")
    sys.stdout.flush()


def query_range(port, promql, start, end, step):
    url = f"http://127.0.0.1:{port}/api/v1/query_range?" + urllib.parse.urlencode(
        {"query": promql, "start": f"{start:.3f}", "end": f"{end:.3f}", "step": f"{step:g}"})
    body = json.loads(get(url, timeout=10))
    return [(r["metric"], [(float(t), float(v)) for t, v in r["values"]])
            for r in body["data"]["result"]]


def render(port, start, end, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    step = max(SCRAPE, (end - start) / 400)
    window = f"{10 * SCRAPE}s"
    fig, (busy, energy) = plt.subplots(2, 1, figsize=(10, 7), sharex=True)
    t0 = start

    def plot(axes, promql, label_of, **style):
        for metric, values in query_range(port, promql, start, end, step):
            axes.plot([t - t0 for t, _ in values], [v for _, v in values],
                      label=label_of(metric), **style)

    # Each GPU in a colour of its own: its busy time solid, its owners' dashed.
    for promql, what, style in (
            ("korvane_gpu_sm_busy_seconds_total", "busy", "-"),
            ("korvane_usage_sm_busy_seconds_total", "attributed to its owners", "--")):
        for metric, values in query_range(
                port, f"sum by (gpu) (rate({promql}[{window}]))", start, end, step):
            gpu = metric.get("gpu", "")
            busy.plot([t - t0 for t, _ in values], [v for _, v in values],
                      label=f"GPU {gpu} {what}", linestyle=style,
                      color=f"C{int(gpu) % 10}" if gpu.isdigit() else None)
    busy.set_ylabel("SM busy seconds per second")
    busy.set_title("GPU busy vs attributed")
    busy.legend(loc="upper left", fontsize="small")
    plot(energy, "sum by (user) (korvane_usage_energy_joules_total) / 3600",
         lambda m: m.get("user") or "(no user)")
    energy.set_ylabel("watt-hours")
    energy.set_xlabel("seconds since the demo's start")
    energy.set_title("Energy by user")
    energy.legend(loc="upper left", fontsize="small")
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--seconds", type=float, help="how long to run (default: until Ctrl-C)")
    parser.add_argument("--png", help="where the plot goes (default BUILD/demo-live.png)")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    png = os.path.abspath(args.png or os.path.join(build, "demo-live.png"))
    program = os.path.join(build, "test-programs", "korvane-metrics")
    tools = {t: shutil.which(t) for t in ("prometheus", "prometheus-node-exporter")}
    for tool, found in tools.items():
        if not found:
            sys.exit(f"live demo: {tool} is not installed")

    stop = []
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    tmp = tempfile.mkdtemp(prefix="korvane-demo.")
    os.chmod(tmp, 0o755)
    demo = Demo(tmp)
    try:
        roles, placed = workers(demo)
        text = open(TIMELINE).read()
        for role, p in roles.items():
            text = text.replace(f"@{role}@", str(p.pid))
        scenario = os.path.join(tmp, "live.scenario")
        with open(scenario, "w") as f:
            f.write(text)
        textfiles = os.path.join(tmp, "textfiles")
        os.mkdir(textfiles)
        started = time.time()
        env = {k: v for k, v in os.environ.items() if not k.startswith("NVML_STANDIN")}
        env["NVML_STANDIN_SCENARIO"] = scenario
        metrics_port = demo.server(
            lambda port: [program, "--textfile", os.path.join(textfiles, "korvane.prom"),
                          "--textfile.interval", f"{SCRAPE}s", "--usage.hold", f"{2 * SCRAPE}s",
                          "--web.listen-address", f"127.0.0.1:{port}"],
            "/-/ready", "korvane-metrics.log", "korvane-metrics", env=env)
        node_port = demo.server(
            lambda port: [tools["prometheus-node-exporter"], "--collector.disable-defaults",
                          "--collector.textfile", f"--collector.textfile.directory={textfiles}",
                          f"--web.listen-address=127.0.0.1:{port}"],
            "/metrics", "node-exporter.log", "node_exporter")
        config = os.path.join(tmp, "prometheus.yml")
        with open(config, "w") as f:
            f.write(f"global:\n  scrape_interval: {SCRAPE}s\n  scrape_timeout: {SCRAPE}s\n"
                    f"  evaluation_interval: {SCRAPE}s\n"
                    f"rule_files:\n  - {json.dumps(RULES)}\n"
                    "scrape_configs:\n  - job_name: node\n    static_configs:\n"
                    f"      - targets: ['127.0.0.1:{node_port}']\n")
        prom_port = demo.server(
            lambda port: [tools["prometheus"], f"--config.file={config}",
                          f"--storage.tsdb.path={os.path.join(tmp, 'tsdb')}",
                          f"--web.listen-address=127.0.0.1:{port}"],
            "/-/ready", "prometheus.log", "Prometheus")
        print("== live demo: korvane-metrics on a simulated two-GPU machine"
              " (tools/demo-live.timeline), node_exporter reading its textfile,"
              " Prometheus scraping it every 2 s with packaging/prometheus/korvane.rules.yml")
        if not placed:
            print("   (not root: every process is this user's, none in a pod or Slurm job)")
        # Debian's Prometheus has the classic web pages (not the React ones).
        print(f"   Prometheus       http://127.0.0.1:{prom_port}/classic/graph")
        print(f"   its targets      http://127.0.0.1:{prom_port}/classic/targets")
        print(f"   its rules        http://127.0.0.1:{prom_port}/classic/rules")
        print(f"   node_exporter    http://127.0.0.1:{node_port}/metrics")
        print(f"   korvane-metrics  http://127.0.0.1:{metrics_port}/metrics")
        until = time.monotonic() + args.seconds if args.seconds else None
        print("   " + (f"for {args.seconds:g} s" if until else "until Ctrl-C") + f"; the plot: {png}",
              flush=True)
        last_shown = time.monotonic()
        while not stop and (until is None or time.monotonic() < until):
            time.sleep(0.2)
            if time.monotonic() - last_shown >= 30:
                show_queries(prom_port)
                last_shown = time.monotonic()
        show_queries(prom_port)
        render(prom_port, started, time.time(), png)
        print(f"== live demo: the plot is {png}", flush=True)
    finally:
        demo.end_all()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
