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
import tempfile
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


def control_file(deb: Path, name: str) -> str:
    """A file of the package's control archive (conffiles, postinst, ...), "" if there is none."""
    with tempfile.TemporaryDirectory() as tree:
        subprocess.run(["dpkg-deb", "-e", str(deb), tree], check=True)
        path = Path(tree) / name
        return path.read_text() if path.exists() else ""


def has(files: Iterable[str], suffix: str) -> bool:
    return any(f.endswith(suffix) for f in files)


def depends_on(deb: Path, field: str) -> Set[str]:
    """The package names of a relation field, without versions."""
    return {part.split("(")[0].strip() for part in deb_field(deb, field).replace("|", ",").split(",") if part.strip()}


def needed_libraries(deb: Path) -> Set[str]:
    """The NEEDED entries of every ELF file the package holds."""
    with tempfile.TemporaryDirectory() as tree:
        subprocess.run(["dpkg-deb", "-x", str(deb), tree], check=True)
        needed: Set[str] = set()
        for path in Path(tree).rglob("*"):
            if path.is_file() and not path.is_symlink() and path.read_bytes()[:4] == b"\x7fELF":
                dynamic = subprocess.run(["readelf", "-d", str(path)], capture_output=True, text=True).stdout
                needed |= set(re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic))
        return needed


def host_package_of(library: str) -> str:
    """The host's package that holds a library in the multiarch folder ("" if none)."""
    multiarch = subprocess.run(["gcc", "-print-multiarch"], capture_output=True, text=True).stdout.strip()
    for folder in [f"/usr/lib/{multiarch}", f"/lib/{multiarch}"]:
        found = subprocess.run(["dpkg", "-S", f"{folder}/{library}"], capture_output=True, text=True).stdout
        if found:
            return found.split(":")[0].split(",")[0].strip()
    return ""


def check_depends_cover_needed(debs: Dict[str, Path], files: Dict[str, Set[str]]) -> None:
    """Each library a packaged program needs comes from a package it depends on."""
    ours = {Path(f).name: name for name, held in files.items() for f in held}
    for name, deb in debs.items():
        depends = depends_on(deb, "Depends")
        for library in sorted(needed_libraries(deb)):
            owner = ours.get(library)
            if library in ("libd12.so", "libd12c.so"):
                owner = "kelbra-drivers"  # the vendor's or our emulator's
            if owner == name:
                continue
            owner = owner or host_package_of(library)
            expect(owner in depends, f"{name} needs {library} (from {owner or 'no package'}) but does not depend on it")


def check_debs(directory: Path, cli: bool) -> None:
    debs: Dict[str, Path] = {deb_field(d, "Package"): d for d in directory.glob("*.deb")}
    wanted = {"libkelbra1", "libkelbra-dev", "kelbra-emulator"} | ({"kelbra"} if cli else set())
    expect(set(debs) == wanted, f"packages built: {sorted(debs)}")
    files = {name: deb_files(deb) for name, deb in debs.items()}
    check_depends_cover_needed(debs, files)
    for name, held in files.items():
        expect(f"/usr/share/doc/{name}/copyright" in held, f"{name} has no copyright file")
    # A library package runs ldconfig by its trigger, with no maintainer script of its own.
    for name in ["libkelbra1", "kelbra-emulator"]:
        if name in debs:
            expect(control_file(debs[name], "triggers").split() == ["activate-noawait", "ldconfig"],
                   f"{name} has no ldconfig trigger")
            for script in ["postinst", "postrm", "preinst", "prerm"]:
                expect(not control_file(debs[name], script), f"{name} has a {script}")
    if "libkelbra1" in debs:
        runtime = files["libkelbra1"]
        expect(any(re.fullmatch(r"/usr/lib/[a-z0-9_]+-linux-gnu[a-z0-9_]*/libkelbra\.so\.1\.\d+\.\d+", f)
                   for f in runtime), "libkelbra1 has no libkelbra.so.1.x.y in the multiarch folder")
        expect(has(runtime, "/libkelbra.so.1"), "libkelbra1 lacks the libkelbra.so.1 link")
        # A desk with the vendor's drivers installs the runtime without ours.
        expect(not has(runtime, "/libkelbra.so"), "libkelbra1 carries the libkelbra.so link of libkelbra-dev")
        for other in ["libd12", "libkelbra_emulator", "/include/", "/bin/"]:
            expect(not any(other in f for f in runtime), f"libkelbra1 carries {other}")
        depends = depends_on(debs["libkelbra1"], "Depends")
        expect("kelbra-drivers" in depends and "kelbra-emulator" not in depends,
               f"libkelbra1 must depend on kelbra-drivers, not the emulator: {sorted(depends)}")
        expect(deb_field(debs["libkelbra1"], "Section") == "libs", "libkelbra1 is not in section libs")
    if "libkelbra-dev" in debs:
        dev = files["libkelbra-dev"]
        for suffix in ["/libkelbra.so", "/include/kelbra/kelbra.h", "/include/kelbra/kelbra.hpp",
                       "/cmake/Kelbra/KelbraConfig.cmake", "/cmake/Kelbra/KelbraConfigVersion.cmake",
                       "/cmake/Kelbra/KelbraTargets.cmake", "/pkgconfig/kelbra.pc"]:
            expect(has(dev, suffix), f"libkelbra-dev lacks {suffix}")
        expect(not any(re.search(r"\.so\.\d", f) for f in dev), "libkelbra-dev carries a versioned library")
        expect("libkelbra1" in depends_on(debs["libkelbra-dev"], "Depends"), "libkelbra-dev does not need libkelbra1")
    if "kelbra-emulator" in debs:
        drivers = files["kelbra-emulator"]
        for suffix in ["/libd12.so", "/libd12c.so", "/libkelbra_emulator.so.1", "/include/kelbra/emulator.h"]:
            expect(has(drivers, suffix), f"kelbra-emulator lacks {suffix}")
        expect(not has(drivers, "libkelbra.so.1"), "kelbra-emulator carries the library")
        for field in ["Provides", "Conflicts"]:
            expect(depends_on(debs["kelbra-emulator"], field) == {"kelbra-drivers"},
                   f"kelbra-emulator's {field} is not kelbra-drivers")
    if cli and "kelbra" in debs:
        docs = {f for f in files["kelbra"] if f.startswith("/usr/share/doc/kelbra/")}
        for doc in ["json/card.schema.json", "json/error.schema.json", "openapi.yaml"]:
            expect(f"/usr/share/doc/kelbra/{doc}" in docs, f"kelbra lacks {doc} for integrators")
        for doc in ["examples/kelbra.toml", "examples/pms-link.toml", "examples/chain-desk.toml", "service.md",
                    "operations.md", "desk.md", "cli.md"]:
            expect(f"/usr/share/doc/kelbra/{doc}" in docs, f"kelbra lacks the documentation {doc}")
        tool = files["kelbra"] - docs
        wanted_tool = {"/usr/bin/kelbra", "/usr/lib/systemd/system/kelbra.service", "/usr/lib/sysusers.d/kelbra.conf",
                       "/usr/lib/tmpfiles.d/kelbra.conf", "/etc/kelbra/kelbra.toml",
                       "/usr/share/man/man1/kelbra.1.gz", "/usr/share/man/man5/kelbra.toml.5.gz",
                       "/usr/share/bash-completion/completions/kelbra", "/usr/share/zsh/vendor-completions/_kelbra",
                       "/usr/share/fish/vendor_completions.d/kelbra.fish"}
        expect(tool == wanted_tool, f"kelbra holds more or less than the tool, its unit, manual pages, completions "
                                    f"and sample configuration: {sorted(tool ^ wanted_tool)}")
        conffiles = control_file(debs["kelbra"], "conffiles").split()
        expect(conffiles == ["/etc/kelbra/kelbra.toml"], f"kelbra's conffiles: {conffiles}")
        expect(deb_field(debs["kelbra"], "Section") == "utils", "kelbra is not in section utils")
        depends = depends_on(debs["kelbra"], "Depends")
        expect("libkelbra1" in depends and not depends & {"kelbra-emulator", "kelbra-drivers"},
               f"kelbra must run without the emulator; it depends on: {sorted(depends)}")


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
        wanted = ["bin/Kelbra.dll", "lib/Kelbra.lib", "lib/Kelbra.def", "include/kelbra/kelbra.h", "README.txt",
                  "LICENSE.txt", "CHANGELOG.md", "emulator/README.txt", "emulator/d12.dll", "emulator/d12c.dll",
                  "emulator/kelbra_emulator.dll", "dotnet/Kelbra.Net.dll", "dotnet/README.txt", "docs/openapi.yaml",
                  "docs/json/card.schema.json"] + (["bin/kelbra.exe", "bin/tzdata/europe", "bin/tzdata/windowsZones.xml"]
                                                    if cli else [])
        for name in wanted:
            expect(name in names, f"the zip lacks {name}")
        # The stand-ins only in emulator\, so nobody ships them beside Kelbra.dll by mistake.
        strays = [n for n in names if n.rsplit("/", 1)[-1].lower() in ("d12.dll", "d12c.dll", "kelbra_emulator.dll")
                  and not n.startswith("emulator/")]
        expect(not strays, f"stand-in drivers outside emulator/: {strays}")
        if "README.txt" in names:
            readme = archive.read(f"{path.stem}/README.txt").decode("utf-8")
            expect("emulator\\" in readme and "Kelbra.dll" in readme, "README.txt does not tell what to ship")
        # Kelbra.Net.dll too: IL for any CPU is a PE32 image marked i386.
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
