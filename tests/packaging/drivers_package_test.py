"""scripts/package-drivers.sh on the emulator's libraries standing in for a
vendor's drivers: the package provides kelbra-drivers, holds the drivers in
this architecture's library folder and the udev rule filled in, passes
lintian (but for what the stand-in binaries themselves carry), and the tool
loads its drivers from it, as kelbra doctor says; a folder that is no
vendor's drivers is refused before any package is made.

Usage: drivers_package_test.py <script> <kelbra tool> <folder of the stand-in drivers>
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SCRIPT = TOOL = ""
DRIVERS = Path()
MAINTAINER = "Kelbra Test <test@example.org>"
# What the stand-in binaries carry as built (not stripped, a RUNPATH into the
# build tree): a vendor's own files, which the script leaves as they are.
OF_THE_BINARIES = {"unstripped-binary-or-object", "custom-library-search-path"}


def multiarch():
    return subprocess.run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"], capture_output=True, text=True,
                          check=True).stdout.strip()


class PackageDrivers(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="kelbra-drivers-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.vendor = self.tmp / "vendor"
        self.vendor.mkdir()
        for f in DRIVERS.iterdir():
            if f.name.startswith(("libd12", "libkelbra_emulator.so")):
                if f.is_symlink():
                    os.symlink(os.readlink(f), self.vendor / f.name)
                else:
                    shutil.copy(f, self.vendor / f.name)

    def package(self, *args, folder=None):
        return subprocess.run(["bash", SCRIPT, "--maintainer", MAINTAINER, "--out", str(self.tmp / "out"), *args,
                               str(folder or self.vendor)], capture_output=True, text=True, timeout=120)

    def test_the_package_provides_the_drivers_and_the_tool_loads_them(self):
        made = self.package("--version", "2.0", "--usb-id", "1A2B:3c4d", "--name", "kelbra-acme-drivers")
        self.assertEqual(made.returncode, 0, made.stderr)
        deb = Path(made.stdout.strip())
        arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True, check=True).stdout.strip()
        self.assertEqual(deb, self.tmp / "out" / f"kelbra-acme-drivers_2.0_{arch}.deb")
        field = lambda name: subprocess.run(["dpkg-deb", "--field", str(deb), name], capture_output=True, text=True,
                                            check=True).stdout.strip()
        self.assertEqual((field("Package"), field("Version")), ("kelbra-acme-drivers", "2.0"))
        self.assertEqual((field("Provides"), field("Conflicts")), ("kelbra-drivers", "kelbra-drivers"))
        self.assertIn("libc6", field("Depends"))
        self.assertEqual(field("Maintainer"), MAINTAINER)
        contents = subprocess.run(["dpkg-deb", "--contents", str(deb)], capture_output=True, text=True,
                                  check=True).stdout
        files = {line.split()[5].lstrip(".") for line in contents.splitlines() if not line.startswith("d")}
        lib = f"/usr/lib/{multiarch()}"
        emulator = next(f.name for f in self.vendor.iterdir() if f.name.startswith("libkelbra_emulator.so.1.")
                        and not f.is_symlink())
        self.assertEqual(files, {f"{lib}/libd12.so", f"{lib}/libd12c.so", f"{lib}/{emulator}",
                                 f"{lib}/libkelbra_emulator.so.1", "/usr/lib/udev/rules.d/60-kelbra-encoder.rules",
                                 "/usr/share/doc/kelbra-acme-drivers/copyright",
                                 "/usr/share/doc/kelbra-acme-drivers/changelog.gz",
                                 "/usr/share/lintian/overrides/kelbra-acme-drivers"})
        root = self.tmp / "root"
        subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], check=True)
        rule = (root / "usr/lib/udev/rules.d/60-kelbra-encoder.rules").read_text()
        for subsystem in ("usb", "hidraw"):
            self.assertIn(f'SUBSYSTEM=="{subsystem}", ATTRS{{idVendor}}=="1a2b", ATTRS{{idProduct}}=="3c4d", '
                          'GROUP="kelbra", MODE="0660"', rule)
        self.assertNotIn("VVVV", rule)
        # The tool on the package's drivers: it finds them there, and they answer.
        env = dict(os.environ, LD_LIBRARY_PATH=str(root / lib.lstrip("/")),
                   KELBRA_EMULATOR_DIR=str(self.tmp / "emulator"), XDG_CONFIG_HOME=str(self.tmp / "config"),
                   XDG_DATA_HOME=str(self.tmp / "data"), XDG_STATE_HOME=str(self.tmp / "state"))
        env.pop("KELBRA_CONFIG", None)
        doctor = subprocess.run([TOOL, "doctor"], env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(doctor.returncode, 0, doctor.stdout + doctor.stderr)
        for driver in ("libd12.so", "libd12c.so"):
            self.assertIn(f"loaded from {root}{lib}/{driver}", doctor.stdout)
        self.assertRegex(doctor.stdout, r"d12c +answers \(RID 52494401\)")
        if shutil.which("lintian"):
            run = subprocess.run(["lintian", "--tag-display-limit", "0", str(deb)], capture_output=True, text=True,
                                 timeout=120)
            tags = {line.split()[2] for line in run.stdout.splitlines() if line[:2] in ("E:", "W:")}
            self.assertEqual(tags - OF_THE_BINARIES, set(), run.stdout)

    def test_what_is_no_vendors_drivers_is_refused_and_no_package_is_made(self):
        (self.tmp / "no-d12c").mkdir()
        shutil.copy(self.vendor / "libd12.so", self.tmp / "no-d12c" / "libd12.so")
        (self.tmp / "text").mkdir()
        for name in ("libd12.so", "libd12c.so"):
            (self.tmp / "text" / name).write_text("not a library\n")
        (self.tmp / "other").mkdir()
        shutil.copy(self.vendor / "libd12c.so", self.tmp / "other" / "libd12.so")  # a library, the other driver
        shutil.copy(self.vendor / "libd12c.so", self.tmp / "other" / "libd12c.so")
        cases = [
            ((), self.tmp / "no-d12c", "has no libd12c.so"),
            ((), self.tmp / "text", "libd12.so is no shared library"),
            ((), self.tmp / "other", "libd12.so does not export IniUsb readPortb writePortb"),
            ((), self.tmp / "missing", "is no folder"),
            (("--usb-id", "1A2B"), None, '--usb-id "1A2B" refused: give the vendor and product id'),
            (("--name", "kelbra-emulator"), None, "--name kelbra-emulator is taken"),
            (("--version", "v1"), None, "is no Debian version"),
        ]
        for args, folder, says in cases:
            with self.subTest(says=says):
                r = self.package(*args, folder=folder)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(says, r.stderr)
                self.assertFalse((self.tmp / "out").exists() and any((self.tmp / "out").iterdir()))
        r = subprocess.run(["bash", SCRIPT, str(self.vendor)], capture_output=True, text=True,
                           env={k: v for k, v in os.environ.items() if k not in ("DEBEMAIL", "DEBFULLNAME")})
        self.assertEqual(r.returncode, 2)
        self.assertIn('--maintainer "Name <mail>"', r.stderr)


if __name__ == "__main__":
    SCRIPT, TOOL, DRIVERS = sys.argv[1], sys.argv[2], Path(sys.argv[3])
    del sys.argv[1:4]
    unittest.main(verbosity=2)
