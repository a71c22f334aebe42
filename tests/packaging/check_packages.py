#!/usr/bin/env python3
"""Checks what the CPack packages hold.

  check_packages.py --deb-dir DIR [--cli]   the Debian packages built natively
  check_packages.py --zip FILE [--cli]      the Windows zip built by the win32 preset

--cli: the build had the command-line tool, so the packages must carry it.
"""

from __future__ import annotations

import argparse
import re
import subprocess
import sys
import zipfile
from pathlib import Path
from typing import Dict, Iterable, List, Set

failures: List[str] = []


def expect(condition: bool, message: str) -> None:
    if not condition:
        failures.append(message)


def deb_files(deb: Path) -> Set[str]:
    listing = subprocess.run(["dpkg-deb", "-c", str(deb)], check=True, capture_output=True, text=True).stdout
    # "-rw-r--r-- root/root 1234 2025-01-01 00:00 ./usr/lib/libkelbra.so.1.0.0" (symlinks add "-> target")
    return {line.split()[5].lstrip(".") for line in listing.splitlines() if not line.startswith("d")}


def deb_field(deb: Path, field: str) -> str:
    control = subprocess.run(["dpkg-deb", "-f", str(deb), field], check=True, capture_output=True, text=True)
    return control.stdout.strip()


def has(files: Iterable[str], suffix: str) -> bool:
    return any(f.endswith(suffix) for f in files)


def check_debs(directory: Path, cli: bool) -> None:
    debs: Dict[str, Path] = {deb_field(d, "Package"): d for d in directory.glob("*.deb")}
    wanted = {"kelbra", "kelbra-emulator"} | ({"kelbra-cli"} if cli else set())
    expect(set(debs) == wanted, f"packages built: {sorted(debs)}")
    if "kelbra" in debs:
        library = deb_files(debs["kelbra"])
        expect(any(re.search(r"/libkelbra\.so\.1\.\d+\.\d+$", f) for f in library), "kelbra lacks libkelbra.so.1.x.y")
        for suffix in ["/libkelbra.so.1", "/libkelbra.so", "/include/kelbra/kelbra.h",
                       "/cmake/Kelbra/KelbraConfig.cmake", "/cmake/Kelbra/KelbraConfigVersion.cmake",
                       "/cmake/Kelbra/KelbraTargets.cmake", "/pkgconfig/kelbra.pc"]:
            expect(has(library, suffix), f"kelbra lacks {suffix}")
        # A desk with its own drivers installs this package alone.
        for driver in ["libd12.so", "libd12c.so", "libkelbra_emulator.so", "emulator.h", "/bin/kelbra"]:
            expect(not has(library, driver), f"kelbra carries {driver}")
        expect(deb_field(debs["kelbra"], "Depends") != "", "kelbra declares no Depends")
        expect("kelbra-emulator" not in deb_field(debs["kelbra"], "Depends"), "kelbra depends on the emulator")
    if "kelbra-emulator" in debs:
        drivers = deb_files(debs["kelbra-emulator"])
        for suffix in ["/libd12.so", "/libd12c.so", "/libkelbra_emulator.so", "/include/kelbra/emulator.h"]:
            expect(has(drivers, suffix), f"kelbra-emulator lacks {suffix}")
        expect(not has(drivers, "libkelbra.so.1"), "kelbra-emulator carries the library")
        expect(deb_field(debs["kelbra-emulator"], "Provides") == "kelbra-drivers",
               "kelbra-emulator does not provide kelbra-drivers")
    if cli and "kelbra-cli" in debs:
        expect(deb_files(debs["kelbra-cli"]) == {"/usr/bin/kelbra"}, "kelbra-cli holds more or less than the tool")
        depends = deb_field(debs["kelbra-cli"], "Depends")
        expect("kelbra (=" in depends and "kelbra-emulator (=" in depends, f"kelbra-cli depends on: {depends}")


def pe_machine(data: bytes) -> int:
    """The machine field of a PE image: 0x14C for 32-bit x86."""
    offset = int.from_bytes(data[0x3C:0x40], "little")
    if data[:2] != b"MZ" or data[offset : offset + 4] != b"PE\0\0":
        return -1
    return int.from_bytes(data[offset + 4 : offset + 6], "little")


def check_zip(path: Path, cli: bool) -> None:
    with zipfile.ZipFile(path) as archive:
        names = {n.split("/", 1)[1] for n in archive.namelist() if "/" in n and not n.endswith("/")}
        top = {n.split("/", 1)[0] for n in archive.namelist()}
        expect(top == {path.stem}, f"the zip's top folders: {sorted(top)}")
        wanted = ["bin/Kelbra.dll", "lib/Kelbra.lib", "lib/Kelbra.def", "include/kelbra/kelbra.h", "bin/d12.dll",
                  "bin/d12c.dll", "bin/kelbra_emulator.dll"] + (["bin/kelbra.exe"] if cli else [])
        for name in wanted:
            expect(name in names, f"the zip lacks {name}")
        for name in [n for n in names if n.endswith((".dll", ".exe"))]:
            expect(pe_machine(archive.read(f"{path.stem}/{name}")) == 0x14C, f"{name} is not a 32-bit x86 image")
        expect(not any(n.endswith(".so") or ".so." in n for n in names), "the zip carries a Linux library")
        if "include/kelbra/kelbra.hpp" in names:
            expect("lib/libkelbra_cxx.a" in names, "the zip has the C++ header but not the library behind it")
        if "lib/Kelbra.def" in names:
            definition = archive.read(f"{path.stem}/lib/Kelbra.def").decode("ascii")
            expect("GuestCard" in definition and "kelTest" in definition, "Kelbra.def does not name the exports")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--deb-dir", type=Path)
    parser.add_argument("--zip", type=Path)
    parser.add_argument("--cli", action="store_true")
    arguments = parser.parse_args()
    if arguments.deb_dir:
        check_debs(arguments.deb_dir, arguments.cli)
    if arguments.zip:
        check_zip(arguments.zip, arguments.cli)
    for failure in failures:
        print("FAIL", failure)
    checked = [str(p) for p in (arguments.deb_dir, arguments.zip) if p]
    print(("packages wrong: " if failures else "packages ok: ") + ", ".join(checked))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
