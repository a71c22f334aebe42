#!/usr/bin/env python3
"""Instructions per call of every export, counted by callgrind.

Each export runs twice under `valgrind --tool=callgrind`, N1 and N2 times, in
kelbra_bench_one; (total(N2) - total(N1)) / (N2 - N1) is one call without the
program's start-up. The figures are compared with the checked-in table: the
script names every export that grew by more than 10 % and every builder or
decoder over its budget. It reports and exits 0 whatever it finds, since
machines and compilers differ; only a run that cannot be made exits non-zero.
--update rewrites the table from this run.
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
DEFAULT_TABLE = HERE / "instructions.tsv"
DEFAULT_BENCH_ONE = HERE.parent / "build" / "native" / "bench" / "kelbra_bench_one"
GROWTH_LIMIT = 0.10
BUDGETS = {"builder": 600, "decoder": 300}
COLLECTED = re.compile(r"^==\d+== Collected : (\d+)$", re.MULTILINE)


class RunError(Exception):
    pass


def list_calls(bench_one):
    out = subprocess.run([bench_one, "--list"], check=True, capture_output=True, text=True).stdout
    return [tuple(line.split("\t")) for line in out.splitlines() if line]


def total_instructions(bench_one, name, iterations):
    run = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", bench_one, name, str(iterations)],
        capture_output=True, text=True)
    found = COLLECTED.search(run.stderr)
    if run.returncode != 0 or not found:
        raise RunError(f"{name} x{iterations} failed (exit {run.returncode}):\n{run.stderr.strip()}")
    return int(found.group(1))


def per_call(bench_one, name, low, high):
    return (total_instructions(bench_one, name, high) - total_instructions(bench_one, name, low)) / (high - low)


def read_table(path):
    table = {}
    if path.exists():
        for line in path.read_text().splitlines():
            if line and not line.startswith("#"):
                name, _family, count = line.split("\t")
                table[name] = float(count)
    return table


def write_table(path, calls, figures):
    lines = ["# Instructions per call with the stub encoder (bench/instructions.py --update).",
             "# export\tfamily\tinstructions"]
    lines += [f"{name}\t{family}\t{figures[name]:.0f}" for name, family in calls]
    path.write_text("\n".join(lines) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("bench_one", nargs="?", type=Path, default=DEFAULT_BENCH_ONE,
                        help=f"the kelbra_bench_one program (default {DEFAULT_BENCH_ONE})")
    parser.add_argument("--table", type=Path, default=DEFAULT_TABLE, help="the table to compare with")
    parser.add_argument("--update", action="store_true", help="rewrite the table with this run's figures")
    parser.add_argument("--low", type=int, default=100, help="calls in the first run (N1)")
    parser.add_argument("--high", type=int, default=200, help="calls in the second run (N2)")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    args = parser.parse_args()

    if shutil.which("valgrind") is None:
        sys.exit("valgrind is not installed")
    if not args.bench_one.is_file():
        sys.exit(f"{args.bench_one} not found; build the kelbra_bench_one target first")
    if not 0 <= args.low < args.high:
        sys.exit("--low must be below --high")

    calls = list_calls(args.bench_one)
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        futures = {name: pool.submit(per_call, args.bench_one, name, args.low, args.high) for name, _ in calls}
        try:
            figures = {name: f.result() for name, f in futures.items()}
        except RunError as e:
            sys.exit(str(e))

    table = read_table(args.table)
    grown, over_budget = [], []
    print(f"{'export':<30} {'family':<9} {'instr/call':>11} {'table':>9} {'change':>8}")
    for name, family in calls:
        now, then = figures[name], table.get(name)
        if then:
            print(f"{name:<30} {family:<9} {now:>11.0f} {then:>9.0f} {100 * (now - then) / then:+7.1f}%")
        else:
            print(f"{name:<30} {family:<9} {now:>11.0f} {'-':>9} {'new':>8}")
        if then and now > then * (1 + GROWTH_LIMIT):
            grown.append(name)
        if family in BUDGETS and now >= BUDGETS[family]:
            over_budget.append(f"{name} ({now:.0f} of {BUDGETS[family]})")

    print()
    print("grew by more than 10 %: " + (", ".join(grown) if grown else "none"))
    print("over budget (builders 600, decoders 300): " + (", ".join(over_budget) if over_budget else "none"))
    missing = sorted(set(table) - set(figures))
    if missing:
        print("in the table but no longer measured: " + ", ".join(missing))
    if args.update:
        write_table(args.table, calls, figures)
        print(f"table written: {args.table}")


if __name__ == "__main__":
    main()
