#!/usr/bin/env python3
"""The one version number: the CMake project's, which the library, the tool
and the packages carry, is also the Python package's and the latest release of
CHANGELOG.md.

Usage: check_version.py VERSION SOURCE_DIR
"""

import re
import sys
from pathlib import Path


def main() -> int:
    version, root = sys.argv[1], Path(sys.argv[2])
    found = {}
    init = (root / "bindings/python/src/kelbra/__init__.py").read_text()
    found["bindings/python/src/kelbra/__init__.py"] = re.findall(r'^__version__ = "([^"]+)"$', init, re.MULTILINE)
    pyproject = (root / "bindings/python/pyproject.toml").read_text()
    # The package takes its version from __version__; a number of its own would be a second one.
    found["bindings/python/pyproject.toml"] = (
        [version] if 'version = {attr = "kelbra.__version__"}' in pyproject and not re.search(
            r'^version = "', pyproject, re.MULTILINE) else ["a version of its own"])
    releases = re.findall(r"^## \[(\d[^\]]*)\]", (root / "CHANGELOG.md").read_text(), re.MULTILINE)
    found["CHANGELOG.md (latest release)"] = releases[:1]
    wrong = {where: v for where, v in found.items() if v != [version]}
    for where, v in wrong.items():
        print(f"{where}: {', '.join(v) or 'no version'}, but the CMake project is {version}")
    if not wrong:
        print(f"version {version} agrees in: {', '.join(found)}")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
