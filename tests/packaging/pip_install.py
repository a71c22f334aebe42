#!/usr/bin/env python3
"""pip installs bindings/python into a fresh virtual environment with no
network (setuptools and wheel from Debian's wheels), then the installed
package finds the library through KELBRA_LIBRARY and answers.

Then, as an integrator does it: cmake --install the build into a prefix and
pip install the package into the same prefix. With no KELBRA_LIBRARY, the
package finds the prefix's libkelbra.so.1 (in lib/<multiarch>) next to its
own files, and the quick start's Python example prints what the page shows.

  pip_install.py SOURCE WORK_DIR LIBRARY BUILD_DIR EXAMPLES_DIR
Exit 77 (skipped) when Debian's wheels are missing, except under CI.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import venv
from pathlib import Path

WHEELS = Path("/usr/share/python-wheels")


def main() -> int:
    source, work, library, build, examples = (Path(a) for a in sys.argv[1:6])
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
    problems += prefix_install(python, copy, work, build, examples)
    for problem in problems:
        print("FAIL", problem)
    return 1 if problems else 0


def prefix_install(python: Path, source: Path, work: Path, build: Path, examples: Path) -> list:
    prefix = work / "prefix"
    subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True, capture_output=True)
    subprocess.run([python, "-m", "pip", "install", "-q", "--no-index", "--find-links", WHEELS, "--prefix", prefix,
                    source], check=True)
    site = next(prefix.glob("lib/python3*/site-packages"))
    env = {k: v for k, v in os.environ.items() if not k.startswith(("KELBRA_", "LD_LIBRARY_PATH", "PYTHON"))}
    env.update(PYTHONPATH=str(site), PYTHONDONTWRITEBYTECODE="1")
    with tempfile.TemporaryDirectory() as state:
        env["KELBRA_EMULATOR_DIR"] = state
        probe = "import kelbra; from kelbra import _native; print(_native.kelbra().path)"
        found = subprocess.run(["/usr/bin/python3", "-c", probe], env=env, cwd=work, capture_output=True, text=True)
        example = subprocess.run(["/usr/bin/python3", examples / "quickstart.py"], env=env, cwd=work,
                                 capture_output=True, text=True)
    problems = []
    loaded = Path(found.stdout.strip())
    if found.returncode != 0 or not loaded.is_relative_to(prefix) or loaded.name != "libkelbra.so.1":
        problems.append(f"the package in the prefix loaded {found.stdout.strip()!r} {found.stderr.strip()}")
    if example.stdout != (examples / "quickstart_py.txt").read_text():
        problems.append(f"the quick start printed {example.stdout!r} {example.stderr.strip()}")
    return problems


if __name__ == "__main__":
    sys.exit(main())
