#!/usr/bin/env python3
"""korvane-metrics with --kubernetes.pod-resources against the fake kubelet
(fake_kubelet.py) on a unix socket in a temp folder, beside the GPU
stand-in with two GPUs: pods holding whole GPUs, time-sliced replicas and a
MIG slice; the kubelet hanging (the polls go on, the last answer stays),
answering garbage, and restarting on the same socket mid-run.

Usage: pod_resources_e2e.py PROGRAM PROTO
"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

WAIT = 20.0  # seconds any one wait may take
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(ROOT, "tools", "lib"))
from children import Children  # noqa: E402

program, proto = sys.argv[1:3]
folder = tempfile.mkdtemp(prefix="podres-e2e-")
kubelet_socket = os.path.join(folder, "kubelet.sock")
state_path = os.path.join(folder, "state.json")
log_path = os.path.join(folder, "exporter.log")
children = Children()
# grpcio and protobuf come from Debian's packages, for Debian's python3.
KUBELET_PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable

GPU0 = "GPU-aaaaaaaa-0000-4000-8000-000000000000"
GPU1 = "GPU-aaaaaaaa-0000-4000-8000-000000000001"
SCENARIO = "".join(
    f'device {i} name 0 "NVIDIA A100-SXM4-40GB"\n'
    f'device {i} uuid 0 "{uuid}"\n'
    f'device {i} pci 0 "00000000:0{i}:00.0"\n'
    f"device {i} memory 0 42949672960 42949672960 0\n"
    f"device {i} utilization 0 0 0\n"
    for i, uuid in enumerate([GPU0, GPU1]))


def pod(namespace, name, container, *devices):
    return {"namespace": namespace, "name": name,
            "containers": [{"name": container,
                            "devices": [{"resource": r, "ids": ids} for r, ids in devices]}]}


PODS = [
    pod("ml", "train-0", "trainer", ("nvidia.com/gpu", [GPU0])),
    pod("ml", "idle-0", "main", ("nvidia.com/gpu", [GPU1]), ("example.com/nic", ["nic0"])),
    # Two replicas of the same GPU, once.
    pod("share", "notebook", "lab", ("nvidia.com/gpu.shared", [GPU0 + "::1", GPU0 + "::2"])),
    # A slice whose parent the exporter does not know.
    pod("mig", "small", "c", ("nvidia.com/mig-1g.10gb",
                              ["MIG-11111111-2222-4333-8444-555555555555"])),
]
HELD = {
    f'korvane_gpu_allocation_info{{gpu="0",uuid="{GPU0}",namespace="ml",pod="train-0",'
    'container="trainer"} 1',
    f'korvane_gpu_allocation_info{{gpu="1",uuid="{GPU1}",namespace="ml",pod="idle-0",'
    'container="main"} 1',
    f'korvane_gpu_allocation_info{{gpu="0",uuid="{GPU0}",namespace="share",pod="notebook",'
    'container="lab"} 1',
    'korvane_gpu_allocation_info{gpu="",uuid="",mig_uuid="MIG-11111111-2222-4333-8444-'
    '555555555555",namespace="mig",pod="small",container="c"} 1',
}
ALLOCATABLE = {f'korvane_gpu_allocatable_info{{gpu="{i}",uuid="{u}"}} 1'
               for i, u in enumerate([GPU0, GPU1])}


def fail(message):
    log = ""
    if os.path.exists(log_path):
        with open(log_path, encoding="utf-8", errors="replace") as f:
            log = f.read()
    raise SystemExit(f"FAIL: {message}\nexporter log:\n{log}")


def write_state(**state):
    with open(state_path + ".new", "w", encoding="utf-8") as f:
        json.dump(state, f)
    os.replace(state_path + ".new", state_path)


def start_kubelet():
    # Its stderr stays this script's.
    p = children.start([KUBELET_PYTHON, os.path.join(HERE, "fake_kubelet.py"), proto,
                        kubelet_socket, state_path], stdout=subprocess.PIPE, stderr=None,
                       text=True)
    if p.stdout.readline().strip() != "ready":
        fail("the fake kubelet did not start")
    return p


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def scrape(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5) as r:
        return r.read().decode()


def lines(text, family):
    return {line for line in text.splitlines() if line.startswith(family + "{")}


def collected_at(text):
    return float(re.search(r"^korvane_collect_timestamp_seconds (\S+)$", text, re.M).group(1))


def wait_for(what, port, predicate):
    deadline = time.monotonic() + WAIT
    text = ""
    while time.monotonic() < deadline:
        try:
            text = scrape(port)
        except OSError:
            text = ""
        if text and predicate(text):
            return text
        time.sleep(0.1)
    fail(f"{what}; last scrape:\n{text}")


def log_count(phrase):
    with open(log_path, encoding="utf-8", errors="replace") as f:
        return f.read().count(phrase)


def main():
    write_state(pods=PODS, allocatable=[{"resource": "nvidia.com/gpu", "ids": [GPU0, GPU1]}])
    kubelet = start_kubelet()
    scenario = os.path.join(folder, "two.scenario")
    with open(scenario, "w", encoding="utf-8") as f:
        f.write(SCENARIO)
    env = {k: v for k, v in os.environ.items() if not k.startswith("NVML_STANDIN")}
    env["NVML_STANDIN_SCENARIO"] = scenario
    port = free_port()
    children.start([program, f"--web.listen-address=127.0.0.1:{port}", "--poll-interval=200ms",
                    f"--kubernetes.pod-resources={kubelet_socket}"], log_path, env=env)

    text = wait_for("no allocations", port,
                    lambda t: lines(t, "korvane_gpu_allocation_info") == HELD)
    if lines(text, "korvane_gpu_allocatable_info") != ALLOCATABLE:
        fail(f"allocatable:\n{text}")

    # Hanging: the polls go on past the deadline, the last answer stays, one
    # line says so.
    write_state(mode="hang", pods=PODS)
    time.sleep(3.5)  # past the 2 s deadline and a second of slack
    before = collected_at(scrape(port))
    time.sleep(1)
    text = scrape(port)
    if collected_at(text) <= before:
        fail("the polls stopped while the kubelet hung")
    if lines(text, "korvane_gpu_allocation_info") != HELD:
        fail(f"the last answer was not kept while the kubelet hung:\n{text}")
    if log_count("does not answer") != 1:
        fail("not one line for the kubelet that hung")

    # Back, with one pod gone.
    write_state(pods=PODS[1:])
    wait_for("the new answer", port, lambda t: lines(t, "korvane_gpu_allocation_info") ==
             HELD - {next(iter(sorted(h for h in HELD if "train-0" in h)))})
    if log_count("answers again") != 1:
        fail("not one line for the kubelet that came back")

    # Garbage: no answer of it, the last one kept.
    write_state(mode="garbage")
    wait_for("a second loss", port, lambda t: log_count("does not answer") == 2)
    if lines(scrape(port), "korvane_gpu_allocation_info") == set():
        fail("the answer was dropped at once for garbage")

    # A restart on the same socket, with a new answer and List alone.
    children.end(kubelet)
    if os.path.exists(kubelet_socket):
        os.unlink(kubelet_socket)
    write_state(pods=PODS[:1], allocatable_served=False)
    kubelet = start_kubelet()
    wanted = {h for h in HELD if "train-0" in h}
    text = wait_for("the answer after the restart", port,
                    lambda t: lines(t, "korvane_gpu_allocation_info") == wanted)
    if lines(text, "korvane_gpu_allocatable_info"):
        fail(f"allocatable where the kubelet does not serve it:\n{text}")
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/-/healthy", timeout=5) as r:
        if r.status != 200:
            fail("unhealthy")
    print("1 passed, 0 failed")


try:
    main()
finally:
    children.end_all()
    shutil.rmtree(folder, ignore_errors=True)
