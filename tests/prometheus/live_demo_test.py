#!/usr/bin/env python3
"""The live demo (tools/lib/live_demo.py) run for a short time.

  live_demo_test.py BUILD_DIR

While it runs, every URL it prints answers 200; when it has ended (exit 0),
each query it showed last has a number above 0, its PNG is written, and
nothing it started is left: no process of the tree it had while running,
no cgroup of its own, no folder of its own in the temporary folder.
"""

import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DEMO = os.path.join(ROOT, "tools", "lib", "live_demo.py")
SECONDS = 20  # the demo's run: its owners' hold and a few scrapes past the Slurm job's start
WAIT = 60.0  # seconds for the demo to print its URLs, and to end after its run
URL = re.compile(r"http://127\.0\.0\.1:\d+/\S*")
PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


def fail(message):
    print(f"FAILED: live demo: {message}", file=sys.stderr)
    sys.exit(1)


def descendants(pid):
    """{pid: (its start time, its name)} of every process below pid, from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat", "rb") as f:
                    stat = f.read()
            except OSError:
                continue
            fields = stat[stat.rindex(b")") + 2:].split()
            name = stat[stat.index(b"(") + 1:stat.rindex(b")")].decode(errors="replace")
            children.setdefault(int(fields[1]), []).append((int(entry), (fields[19], name)))
    found, todo = {}, [pid]
    while todo:
        for child, start in children.get(todo.pop(), []):
            found[child] = start
            todo.append(child)
    return found


def alive(pid, start):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rindex(b")") + 2:].split()[19] == start[0]


def own_folders():
    tmp = tempfile.gettempdir()
    return {n for n in os.listdir(tmp) if n.startswith("korvane-demo.")}


def own_cgroups():
    found = set()
    for root in ("/sys/fs/cgroup/unified", "/sys/fs/cgroup", "/sys/fs/cgroup/pids"):
        if os.path.isdir(root):
            found |= {os.path.join(root, n) for n in os.listdir(root) if n.startswith("korvane-demo-")}
    return found


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    folders_before, cgroups_before = own_folders(), own_cgroups()
    png = os.path.join(tempfile.mkdtemp(prefix="korvane-demo-test."), "live.png")
    demo = subprocess.Popen([sys.executable, DEMO, sys.argv[1], "--seconds", str(SECONDS),
                             "--png", png], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL, text=True)
    lines, started = [], {}
    try:
        deadline = time.monotonic() + WAIT
        urls = []
        # The URLs come before the "for N s" line; read up to it.
        while time.monotonic() < deadline:
            line = demo.stdout.readline()
            if not line:
                break
            lines.append(line)
            urls += URL.findall(line)
            if line.strip().startswith(f"for {SECONDS} s"):
                break
        if not urls:
            fail("no URL printed:\n" + "".join(lines))
        started = descendants(demo.pid)
        for url in urls:
            try:
                with urllib.request.urlopen(url, timeout=5) as r:
                    if r.status != 200:
                        fail(f"{url} answered {r.status}")
            except OSError as e:
                fail(f"{url} did not answer: {e}")
        print(f"   ok  its {len(urls)} URLs answer: {', '.join(urls)}")
        out, _ = demo.communicate(timeout=SECONDS + WAIT)
        lines += out.splitlines(keepends=True)
    finally:
        if demo.poll() is None:
            # As Ctrl-C would: the demo ends what it started; only then by force.
            demo.send_signal(signal.SIGINT)
            try:
                demo.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                demo.kill()
                demo.wait()
            for pid, start in started.items():
                if alive(pid, start):
                    os.kill(pid, signal.SIGKILL)
    text = "".join(lines)
    if demo.returncode != 0:
        fail(f"exit {demo.returncode}:\n{text}")

    # The last round of queries: each has a number above 0.
    last = text[text.rindex("the pages' queries"):]
    answers = {}
    query = None
    for line in last.splitlines():
        if line.startswith("$ "):
            query = line[2:]
            answers[query] = []
        elif query and " = " in line:
            answers[query].append(float(line.rsplit(" = ", 1)[1]))
    if not answers:
        fail("no queries shown:\n" + text)
    # Without root the demo makes no cgroups: no pod or Slurm job to answer.
    placed = "none in a pod or Slurm job" not in text
    for query, values in answers.items():
        if not placed and not values and re.search(r'(pod_uid|slurm_job)!=""', query):
            continue
        if not values or max(values) <= 0:
            fail(f"{query} gave {values or 'nothing'}, no number above 0")
    print(f"   ok  its {len(answers)} queries each give a number above 0")

    with open(png, "rb") as f:
        if f.read(8) != PNG_MAGIC:
            fail(f"{png} is no PNG")
    print(f"   ok  its plot written: {os.path.getsize(png)} bytes of PNG")
    os.remove(png)
    os.rmdir(os.path.dirname(png))

    left = [pid for pid, start in started.items() if alive(pid, start)]
    names = {name for _, name in started.values()}
    if not {"prometheus", "korvane-metrics", "sleep"} <= names:
        fail(f"the demo's servers and GPU processes not seen below it while it ran: {names}")
    if left:
        fail(f"processes left after it ended: {left}")
    if own_folders() - folders_before or own_cgroups() - cgroups_before:
        fail(f"left: {sorted(own_folders() - folders_before)} {sorted(own_cgroups() - cgroups_before)}")
    print(f"   ok  nothing left of the {len(started)} processes it started, its cgroups or folder")


if __name__ == "__main__":
    main()
