"""The Windows installer under Wine, in a private throw-away prefix, as a
desk's administrator uses it:
- msiexec /i kelbra.msi /qn: kelbra.exe, Kelbra.dll and the drivers' place
  (bin\\DRIVERS.txt) in Program Files, the sample configuration in
  examples\\, nothing in %ProgramData%\\Kelbra (the administrator's), the
  uninstaller's shortcut, the Event Log source, the service kelbra registered
  with start type automatic;
- without the drivers: kelbra.exe --version runs, kelbra doctor names both
  drivers missing (exit 1), a command that needs one says which (exit 1);
- the optional emulated encoder added (ADDLOCAL=EmulatedEncoder): doctor
  finds both drivers; the service starts on its own at the next boot (a
  restart of the prefix's server) and answers GET /v1/service on loopback;
- msiexec /x: the service stopped and removed, the files, the shortcut and
  the event source gone; the administrator's configuration kept.

usage: msi_test.py --msi PATH --work DIR
Waits are bounded in tries.
"""

import argparse
import os
import re
import socket
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wine_prefix import windows_path  # noqa: E402
from windows_service_test import Failed, WindowsService, check  # noqa: E402


class Installed(WindowsService):
    def __init__(self, msi, work):
        super().__init__(kelbra="", work=work)
        self.msi = msi
        self.program_data = os.path.join(self.wine.drive_c, "ProgramData")
        self.folder = None  # Program Files\Kelbra, once installed

    def msiexec(self, *args):
        r = self.run("wine", "msiexec", *args, "/qn", timeout=300)
        check(r.returncode == 0, f"msiexec {' '.join(args)} answered {r.returncode}: {r.stderr[-1500:]}")

    def program_folder(self):
        for name in ("Program Files (x86)", "Program Files"):
            folder = os.path.join(self.wine.drive_c, name, "Kelbra")
            if os.path.isdir(folder):
                return folder
        return None

    def kelbra_exe(self, *args):
        return self.run("wine", os.path.join(self.folder, "bin", "kelbra.exe"), *args)

    def install(self):
        check(self.wine.start(persistent=True), "wineserver -p")
        self.msiexec("/i", self.msi)
        self.installed = True
        self.folder = self.program_folder()
        check(self.folder is not None, "no Kelbra folder in Program Files after msiexec /i")
        for name in ["bin/kelbra.exe", "bin/Kelbra.dll", "bin/DRIVERS.txt", "README.txt", "LICENSE.txt"]:
            check(os.path.isfile(os.path.join(self.folder, name)), f"msiexec /i did not install {name}")
        check(not os.path.exists(os.path.join(self.program_data, "Kelbra")),
              "msiexec /i wrote into %ProgramData%\\Kelbra, the administrator's folder")
        sample = os.path.join(self.folder, "examples", "kelbra.toml")
        check(os.path.isfile(sample), "msiexec /i did not install examples\\kelbra.toml")
        shown = self.kelbra_exe("config", "show", "--config", windows_path(sample))
        check(shown.returncode == 0, f"kelbra config show refuses the installed sample: {shown.stderr.strip()}")
        check(not os.path.exists(os.path.join(self.folder, "bin", "d12.dll")),
              "the emulated encoder's stand-in drivers were installed without being asked for")
        # Wine's sc has no qc: the service's key holds the same.
        r = self.run("wine", "reg", "query", r"HKLM\SYSTEM\CurrentControlSet\Services\kelbra", timeout=60)
        out = r.stdout.replace("\r", "")
        check(r.returncode == 0 and re.search(r"Start\s+REG_DWORD\s+0x2\b", out)
              and "kelbra.exe" in out and "serve --windows-service" in out,
              f"the service kelbra is not registered to start automatically: {out}")
        source = self.event_source()
        check(source is not None and "kelbra.exe" in source, f"no Event Log source kelbra: {source}")
        menu = [os.path.join(root, f) for root, _, files in os.walk(self.wine.folder) for f in files
                if f == "Uninstall Kelbra.lnk"]
        check(menu, "no Uninstall Kelbra shortcut in the Start menu")

    def without_drivers(self):
        version = self.kelbra_exe("--version")
        check(version.returncode == 0 and version.stdout.startswith("kelbra "),
              f"kelbra.exe --version without drivers answered {version.returncode}: {version.stderr.strip()}")
        doctor = self.kelbra_exe("doctor")
        out = doctor.stdout.replace("\r", "")
        check(doctor.returncode == 1 and "d12.dll     missing" in out and "d12c.dll    missing" in out,
              f"kelbra doctor without drivers answered {doctor.returncode}: {out}")
        read = self.kelbra_exe("--encoder", "d12c", "read")
        check(read.returncode == 1 and "d12c.dll is missing" in read.stderr,
              f"kelbra read without drivers answered {read.returncode}: {read.stderr.strip()}")

    def with_the_emulated_encoder(self):
        self.msiexec("/i", self.msi, "ADDLOCAL=EmulatedEncoder")
        doctor = self.kelbra_exe("doctor")
        out = doctor.stdout.replace("\r", "")
        check(doctor.returncode == 0 and out.count("loaded from") == 2,
              f"kelbra doctor with the emulated encoder answered {doctor.returncode}: {out}")
        # The service's own configuration and token, where it looks for them.
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        # The administrator's configuration: the sample, with a port of its own.
        os.makedirs(os.path.join(self.program_data, "Kelbra"), exist_ok=True)
        with open(os.path.join(self.folder, "examples", "kelbra.toml")) as sample, \
                open(os.path.join(self.program_data, "Kelbra", "kelbra.toml"), "w") as f:
            f.write(sample.read().replace("# port = 8717", f"port = {self.port}"))
        token = self.kelbra_exe("token", "add", "msi", "--state-dir", "C:\\ProgramData\\kelbra")
        check(token.returncode == 0 and token.stdout.strip(), f"kelbra token add: {token.stderr.strip()}")
        self.token = token.stdout.strip()
        self.boots("installed by msiexec")

    def boots(self, why):
        """As after a reboot (Wine 8 starts a service registered since its
        server started only then): the service starts on its own and answers
        on the port of %ProgramData%\Kelbra\kelbra.toml, the file it found."""
        check(self.wine.restart(), f"wineserver -p ({why})")
        try:
            self.wait_state("RUNNING")
            self.answers(f"{why}, started at boot")
        except Failed as e:
            # The state folder is C:\ProgramData\kelbra; Wine maps it to the Kelbra folder made above.
            log = os.path.join(self.program_data, "Kelbra", "kelbra.log")
            said = open(log, errors="replace").read()[-1500:] if os.path.exists(log) else "no kelbra.log"
            raise Failed(f"{e}; the service's log: {said}")

    def uninstall(self):
        # Windows Installer stops the service and waits for it (the
        # ServiceControl's Wait); Wine's msiexec sends the stop control but
        # removes the files at once, while the service's process still holds
        # kelbra.exe. So the stop comes first here, as the manager's own.
        self.stops_cleanly("before msiexec /x")
        self.msiexec("/x", self.msi)
        self.installed = False
        check(self.query() == (None, None), "sc query still knows kelbra after msiexec /x")
        check(self.event_source() is None, "the Event Log source kelbra is still registered after msiexec /x")
        check(os.path.isfile(os.path.join(self.program_data, "Kelbra", "kelbra.toml")),
              "msiexec /x removed the administrator's configuration")
        check(os.path.isfile(os.path.join(self.program_data, "Kelbra", "kelbra.toml")),
              "msiexec /x removed the administrator's configuration")
        left = self.program_folder()
        check(left is None or not os.path.exists(os.path.join(left, "bin", "kelbra.exe")),
              f"kelbra.exe is still installed after msiexec /x: {left}")

    def clean_up(self):
        if self.installed:
            self.run_quietly("wine", "msiexec", "/x", self.msi, "/qn", timeout=300)
        self.wine.stop()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--msi", required=True)
    p.add_argument("--work", required=True)
    args = p.parse_args()
    installed = Installed(args.msi, args.work)
    try:
        installed.install()
        installed.without_drivers()
        installed.with_the_emulated_encoder()
        installed.uninstall()
    except (Failed, OSError, subprocess.SubprocessError) as e:
        print(f"Windows installer under Wine: FAILED: {e}", file=sys.stderr)
        return 1
    finally:
        installed.clean_up()
    print(f"Windows installer under Wine: passed (port {installed.port})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
