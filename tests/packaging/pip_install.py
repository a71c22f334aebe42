#!/usr/bin/env python3
"""pip installs bindings/python into a fresh virtual environment with no
network (setuptools and wheel from Debian's wheels), then the installed
package finds the library through KELBRA_LIBRARY and answers.

  pip_install.py SOURCE WORK_DIR LIBRARY
Exit 77 (skipped) when Debian's wheels are missing, except under CI.
"""

import os
import shutil
import subprocess
import sys
import venv
from pathlib import Path

WHEELS = Path("/usr/share/python-wheels")


def main() -> int:
    source, work, library = (Path(a) for a in sys.argv[1:4])
    if not (list(WHEELS.glob("setuptools-*.whl")) and list(WHEELS.glob("wheel-*.whl"))):
        print(f"no setuptools and wheel wheels in {WHEELS} (Debian: python3-setuptools-whl python3-wheel-whl)")
        return 1 if os.environ.get("CI") == "true" else 77
    shutil.rmtree(work, ignore_errors=True)
    # pip builds in the tree it is given: give it a copy, not the sources.
    copy = work / "source"
    shutil.copytree(source, copy, ignore=shutil.ignore_patterns("__pycache__", "*.egg-info", "build"))
    venv.create(work / "venv", with_pip=True)
    python = work / "venv" / "bin" / "python"
    subprocess.run([python, "-m", "pip", "install", "-q", "--no-index", "--find-links", WHEELS, copy], check=True)

    probe = "import kelbra, pathlib; print(pathlib.Path(kelbra.__file__).parent); print(kelbra.version())"
    env = dict(os.environ, KELBRA_LIBRARY=str(library))
    env.pop("PYTHONPATH", None)
    run = subprocess.run([python, "-c", probe], env=env, cwd=work, capture_output=True, text=True, check=True)
    installed, version = run.stdout.split()
    problems = []
    if not Path(installed).is_relative_to(work / "venv"):
        problems.append(f"kelbra was imported from {installed}, not from the virtual environment")
    if not (Path(installed) / "py.typed").exists():
        problems.append("py.typed was not installed")
    if version != "Kelmut-V9-20250105":
        problems.append(f"the installed package read the version {version!r}")
    for problem in problems:
        print("FAIL", problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
