#!/usr/bin/env python3
"""Writes the manual pages kelbra(1) and kelbra.toml(5) with pandoc, from
the tool's own help (kelbra help-man: every command's --help, by group), the
pages' sources docs/man/*.md and the sample configuration
docs/examples/kelbra.toml.

  man_pages.py KELBRA OUTPUT_DIR           write kelbra.1 and kelbra.toml.5
  man_pages.py KELBRA OUTPUT_DIR --check   also fail (exit 1) when docs/man/
                                           holds other pages than these

The pages are committed in docs/man/ (the package build needs no pandoc);
`cmake --build --preset native --target man-pages` rewrites them, and the
test docs.man_pages fails while they differ from what this script writes.
Exit 77 without pandoc (outside CI).
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

SOURCE = Path(__file__).resolve().parent.parent
MAN = SOURCE / "docs/man"


def tool(kelbra, *args):
    return subprocess.run([kelbra, *args], check=True, capture_output=True, text=True).stdout


def page(source, version, **parts):
    text = source.read_text().replace("@VERSION@", version)
    for name, value in parts.items():
        text = text.replace(f"@{name}@", value)
    # Manual pages are roff: no time stamp or host of their own, same input, same page.
    return subprocess.run(["pandoc", "--standalone", "--from", "markdown-smart", "--to", "man"], input=text,
                          check=True, capture_output=True, text=True).stdout


def main():
    kelbra, out = sys.argv[1], Path(sys.argv[2])
    check = "--check" in sys.argv[3:]
    if shutil.which("pandoc") is None:
        print("pandoc is not installed (Debian: pandoc)")
        return 1 if os.environ.get("CI") == "true" else 77
    version = tool(kelbra, "--version").split()[1].rstrip(",")
    sample = "\n".join("    " + line if line else "" for line in (SOURCE / "docs/examples/kelbra.toml").read_text().splitlines())
    pages = {
        "kelbra.1": page(MAN / "kelbra.1.md", version, COMMANDS=tool(kelbra, "help-man")),
        "kelbra.toml.5": page(MAN / "kelbra.toml.5.md", version, SAMPLE=sample),
    }
    out.mkdir(parents=True, exist_ok=True)
    for name, text in pages.items():
        (out / name).write_text(text)
    if not check:
        return 0
    stale = [name for name, text in pages.items()
             if not (MAN / name).exists() or (MAN / name).read_text() != text]
    for name in stale:
        print(f"docs/man/{name} differs from what the tool and docs/man/{name}.md give: "
              "run cmake --build --preset native --target man-pages")
    return 1 if stale else 0


if __name__ == "__main__":
    sys.exit(main())
