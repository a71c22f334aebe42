"""A private, throw-away Wine prefix for the tests that run kelbra.exe: the
environment its programs run in, its start, a restart as after a reboot, and
its end with every program it runs. Standard library only."""

import glob
import os
import shutil
import subprocess


def windows_path(path):
    """A Unix path as Wine's Z: drive shows it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def install_kit(cmake, build_dir, prefix):
    """The Windows kit as `cmake --install` ships it (the tool and the
    emulator) into prefix, with the emulator's stand-in drivers beside
    kelbra.exe, as the kit's emulator folder says to use them; kelbra.exe's path."""
    for component in ("tool", "emulator"):
        subprocess.run([cmake, "--install", os.fspath(build_dir), "--prefix", os.fspath(prefix), "--component", component],
                       check=True, stdout=subprocess.DEVNULL)
    bin_dir = os.path.join(prefix, "bin")
    for dll in glob.glob(os.path.join(prefix, "emulator", "*.dll")):
        shutil.copy(dll, bin_dir)
    return os.path.join(bin_dir, "kelbra.exe")


class WinePrefix:
    def __init__(self, folder):
        self.folder = os.fspath(folder)
        # Quiet, and without the .NET and browser installers a new prefix offers.
        self.variables = {"WINEPREFIX": self.folder, "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="}

    def environment(self, base=None):
        """base (the process's environment by default) with the prefix's variables."""
        return dict(os.environ if base is None else base, **self.variables)

    @property
    def drive_c(self):
        return os.path.join(self.folder, "drive_c")

    def _quietly(self, *args, timeout):
        """For what leaves processes behind (the Wine server, the prefix's
        services), which would hold captured output open."""
        return subprocess.run(list(args), env=self.environment(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=timeout).returncode

    def start(self, persistent=False, timeout=180):
        """Creates the prefix. A persistent server (for services) outlives the
        last ordinary program, which would otherwise take services.exe and
        the service with it a few seconds later; stop() ends it. False when
        the server could not be started."""
        os.makedirs(self.folder, exist_ok=True)
        if persistent and self._quietly("wineserver", "-p", timeout=timeout) != 0:
            return False
        self._quietly("wine", "wineboot.exe", "--init", timeout=timeout)
        return True

    def restart(self, timeout=30):
        """As after a reboot: the server and what it runs end, and a new
        persistent server starts (and with its first program, the services
        set to start on their own). False when it could not be started."""
        self.stop(timeout)
        return self._quietly("wineserver", "-p", timeout=timeout) == 0

    def stop(self, timeout=30):
        """Ends the prefix's server and every program of it, and waits for that."""
        if os.path.isdir(self.folder):
            self._quietly("wineserver", "-k", "-w", timeout=timeout)
