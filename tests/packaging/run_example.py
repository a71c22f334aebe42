#!/usr/bin/env python3
"""Runs one example of the documentation on a fresh emulated encoder and
compares what it prints with the output the documentation shows.

  run_example.py EXPECTED_OUTPUT COMMAND...
"""

import difflib
import os
import subprocess
import sys
import tempfile
from pathlib import Path


def main() -> int:
    expected = Path(sys.argv[1]).read_text()
    with tempfile.TemporaryDirectory() as state:
        # A fresh desk too: its journal and configuration in the same folder.
        env = dict(os.environ, KELBRA_EMULATOR_DIR=state, XDG_DATA_HOME=os.path.join(state, "data"),
                   XDG_CONFIG_HOME=os.path.join(state, "config"))
        env.pop("KELBRA_CONFIG", None)
        run = subprocess.run(sys.argv[2:], env=env, capture_output=True, text=True)
    if run.returncode != 0:
        print(f"exit {run.returncode}\n{run.stdout}\n{run.stderr}")
        return 1
    if run.stdout != expected:
        sys.stdout.writelines(difflib.unified_diff(expected.splitlines(True), run.stdout.splitlines(True),
                                                   sys.argv[1], "printed"))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
