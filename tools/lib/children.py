"""The processes a script starts, each ended by its own PID.

Each is started with stdin from /dev/null and its output (stdout and stderr)
to a log file, or to /dev/null without one; Popen options given override
these. Ending one asks it to stop (SIGTERM), waits 5 s, then kills it and
waits 5 s more: every wait is bounded.
"""

import subprocess


class Children:
    """Every process started here, ended by PID when it is done."""

    def __init__(self):
        self.running = []

    def start(self, argv, log_path=None, **options):
        log = open(log_path, "wb") if log_path else subprocess.DEVNULL
        try:
            p = subprocess.Popen(argv, **{"stdin": subprocess.DEVNULL, "stdout": log,
                                          "stderr": subprocess.STDOUT, **options})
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
        """Ends them last started first."""
        for p in list(reversed(self.running)):
            self.end(p)
