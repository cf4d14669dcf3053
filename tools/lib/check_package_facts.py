#!/usr/bin/env python3
"""check_package_facts.py DEB ROOT: the package facts the pages state, held
against the built Debian package, so that none of them is merely typed.

- Every line of docs/*.md and README.md that says "`Depends`: `...`" must give
  exactly the package's Depends field.
- Every row "| PROGRAM | BUILT | PACKAGED |" of a sizes table for a Linux
  program (or the TLS module, korvane-metrics-tls.so) must give a packaged
  size within a fifth of the packaged file's (the figures move a little
  with every change of code; a fifth off means the table is stale).
"""
import pathlib
import re
import subprocess
import sys
import tempfile


def main() -> int:
    deb, root = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    depends = subprocess.run(["dpkg-deb", "-f", str(deb), "Depends"], check=True,
                             capture_output=True, text=True).stdout.strip()
    with tempfile.TemporaryDirectory() as tree:
        subprocess.run(["dpkg-deb", "-x", str(deb), tree], check=True)
        sizes = {p.name: p.stat().st_size
                 for folder in ("usr/bin", "usr/lib/korvane")
                 for p in (pathlib.Path(tree) / folder).iterdir()}
    # The tables name delay by its program's name; the package installs it as korvane-delay.
    sizes["delay"] = sizes.get("korvane-delay", 0)
    faults, stated, rows = [], 0, 0
    pages = [root / "README.md", *sorted((root / "docs").glob("*.md"))]
    for page in pages:
        for number, line in enumerate(page.read_text(encoding="utf-8").splitlines(), 1):
            where = f"{page.relative_to(root)}:{number}"
            for said in re.findall(r"`Depends`: `([^`]*)`", line):
                stated += 1
                if said != depends:
                    faults.append(f"{where}: Depends stated as '{said}', the package has '{depends}'")
            row = re.match(r"\|\s*(Korvane|korvane-metrics|korvane-metrics-tls\.so|delay)\s*\|\s*([\d,]+)\s*\|\s*([\d,]+)\s*\|", line)
            if row:
                rows += 1
                name, packaged = row.group(1), int(row.group(3).replace(",", ""))
                real = sizes.get(name, 0)
                if real == 0 or abs(packaged - real) > real / 5:
                    faults.append(f"{where}: {name} stated as {packaged:,} bytes packaged, "
                                  f"the package's is {real:,}")
    if stated == 0:
        faults.append("no page states the package's `Depends`: `...`")
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        return 1
    print(f"== deb: the pages' package facts hold: Depends ({stated}x), sizes ({rows} rows)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
