#!/usr/bin/env python3
"""Keeps docs/ true to the code:

- a fenced block that follows `<!-- example: examples/NAME -->` (or
  `<!-- output: ... -->`) must equal docs/examples/NAME, the file a test
  compiles or runs (or the output that test compares);
- every ```pycon block of a page runs as a doctest (the blocks of one page
  share their names), on a fresh emulated encoder;
- the result table of results.md names every result of kelbra.h with its value.

  check_docs.py DOCS_DIR HEADER
"""

import doctest
import os
import re
import sys
import tempfile
from pathlib import Path

EXAMPLE = re.compile(r"<!-- (?:example|output): (\S+) -->\s*\n```[^\n]*\n(.*?)^```", re.S | re.M)
PYCON = re.compile(r"^```pycon\n(.*?)^```", re.S | re.M)


def check_examples(page: Path, docs: Path) -> list:
    problems = []
    for name, block in EXAMPLE.findall(page.read_text()):
        file = docs / name
        if not file.exists():
            problems.append(f"{page.name}: {name} does not exist")
        elif block != file.read_text():
            problems.append(f"{page.name}: the block of {name} differs from the file")
    return problems


def run_doctests(page: Path) -> list:
    blocks = PYCON.findall(page.read_text())
    if not blocks:
        return []
    with tempfile.TemporaryDirectory() as state:
        os.environ["KELBRA_EMULATOR_DIR"] = state
        test = doctest.DocTestParser().get_doctest("\n".join(blocks), {}, page.name, str(page), 0)
        runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
        runner.run(test)
        failed, tried = runner.summarize(verbose=False)
    return [f"{page.name}: {failed} of {tried} examples failed"] if failed else []


def check_results(docs: Path, header: Path) -> list:
    defines = dict(re.findall(r"#define (KELBRA_\w+) \(?(-?\d+)\)?", header.read_text()))
    results = {n: v for n, v in defines.items() if not n.endswith("_SIZE")}
    rows = dict(re.findall(r"^\| `(KELBRA_\w+)` \| (-?\d+) \|", (docs / "results.md").read_text(), re.M))
    return [f"results.md: {name} = {value} is missing or differs" for name, value in results.items()
            if rows.get(name) != value] + [f"results.md: {name} is not in kelbra.h" for name in rows
                                           if name not in results]


def main() -> int:
    docs, header = Path(sys.argv[1]), Path(sys.argv[2])
    problems = check_results(docs, header)
    for page in sorted(docs.glob("*.md")):
        problems += check_examples(page, docs) + run_doctests(page)
    for problem in problems:
        print("FAIL", problem)
    print("docs wrong" if problems else "docs ok")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
