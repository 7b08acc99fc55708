"""Run every benchmark under bench/ in turn (each prints its own table)."""

import pathlib
import subprocess
import sys

here = pathlib.Path(__file__).resolve().parent
failed = []
for script in sorted(here.glob("*.py")):
    if script.name == "run_all.py":
        continue
    print(f"\n=== {script.name}", flush=True)
    if subprocess.run([sys.executable, "-P", str(script)]).returncode != 0:
        failed.append(script.name)
if failed:
    sys.exit(f"failed: {', '.join(failed)}")
