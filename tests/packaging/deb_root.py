#!/usr/bin/env python3
"""Installs the Debian packages into a scratch root with dpkg --root and uses
them as a desk and an integrator would, from the installed files alone:

- a C consumer built with CMake (find_package, C only) and one built with
  pkg-config against the scratch root, each printing the quick start's output
  on the emulated encoder;
- the kelbra tool from the scratch root;
- what an administrator meets in the kelbra package: its systemd unit passes
  systemd-analyze verify and scores 2.0 or lower in systemd-analyze security;
  its sysusers.d and tmpfiles.d files make the user kelbra (in plugdev) and
  /var/lib/kelbra (0700, the user's); the sample /etc/kelbra/kelbra.toml and
  the examples are taken by kelbra config show; the manual pages render
  without a warning and hold every command group; bash and fish complete
  from the installed scripts, zsh's parses;
- a desk with drivers of its own: a package providing kelbra-drivers is
  refused beside kelbra-emulator (they conflict), installs once the emulator
  is not there, and the tool then runs without the emulator and says so when
  asked for it.

  deb_root.py DEB_DIR WORK_DIR SOURCE_DIR C_COMPILER
Exit 77 (skipped) when dpkg is not usable here, except under CI.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Dict, List, Optional

failures: List[str] = []


def expect(condition: bool, message: str) -> None:
    print(("ok - " if condition else "FAIL - ") + message)
    if not condition:
        failures.append(message)


def run(command: List[str], env: Optional[Dict[str, str]] = None, check: bool = True) -> subprocess.CompletedProcess:
    done = subprocess.run([str(c) for c in command], env=env, capture_output=True, text=True)
    if check and done.returncode != 0:
        raise SystemExit(f"failed ({done.returncode}): {' '.join(map(str, command))}\n{done.stdout}\n{done.stderr}")
    return done


class Root:
    """A dpkg database and file tree of its own; nothing of the host's is touched."""

    def __init__(self, path: Path) -> None:
        self.path = path
        for folder in ["var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers"]:
            (path / folder).mkdir(parents=True)
        (path / "var/lib/dpkg/status").touch()
        (path / "var/lib/dpkg/available").touch()

    def dpkg(self, *arguments: str, check: bool = True) -> subprocess.CompletedProcess:
        # --unpack: files and database only. The maintainer scripts (ldconfig)
        # would act on the host; the host's C library is the root's anyway.
        return run(["dpkg", f"--root={self.path}", "--force-depends", "--force-not-root", "--no-triggers",
                    "--log=/dev/null", *arguments], check=check)

    def libdir(self) -> Path:
        found = sorted(self.path.glob("usr/lib/*/libkelbra.so.1"))
        return found[0].parent if found else self.path / "usr/lib"


SECURITY_LIMIT = 2.0


def check_service_files(root: Path, env: Dict[str, str]) -> None:
    """The kelbra package's files for systemd and for the administrator, in the scratch root."""
    if shutil.which("systemd-analyze") is None:
        expect(os.environ.get("CI") != "true", "systemd-analyze is not installed (Debian: systemd)")
        print("skip - systemd-analyze is not installed (Debian: systemd)")
        return
    unit = "/usr/lib/systemd/system/kelbra.service"
    # verify resolves the unit's dependencies (sysinit.target, ...) in the
    # root: the host's own units stand in for those of a real system.
    units = root / "usr/lib/systemd/system"
    for host_unit in Path("/usr/lib/systemd/system").glob("*.target"):
        if not (units / host_unit.name).exists():
            shutil.copy(host_unit, units / host_unit.name)
    # ExecReload's /bin/kill is procps' (a dependency): the host's stands in.
    kill = root / "bin/kill"
    if not kill.exists():
        kill.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(shutil.which("kill") or "/bin/kill", kill)
    verified = run(["systemd-analyze", "verify", "--man=no", f"--root={root}", unit], check=False)
    expect(verified.returncode == 0 and not verified.stderr.strip(),
           f"systemd-analyze verify kelbra.service: {verified.stderr.strip() or 'clean'}")
    security = run(["systemd-analyze", "security", "--offline=yes", f"--root={root}", "--no-pager",
                    f"--threshold={int(SECURITY_LIMIT * 10)}", "kelbra.service"], check=False)
    score = re.search(r"Overall exposure level for kelbra\.service: (\d+\.\d+)", security.stdout)
    expect(score is not None and float(score.group(1)) <= SECURITY_LIMIT and security.returncode == 0,
           f"systemd-analyze security kelbra.service: {score.group(1) if score else security.stdout[-300:]} "
           f"(at most {SECURITY_LIMIT})")
    # The user and the state folder, as postinst makes them.
    made = run(["systemd-sysusers", f"--root={root}"], check=False)
    passwd = (root / "etc/passwd").read_text() if (root / "etc/passwd").exists() else ""
    user = next((line.split(":") for line in passwd.splitlines() if line.startswith("kelbra:")), None)
    expect(made.returncode == 0 and user is not None and user[5] == "/var/lib/kelbra" and user[6].endswith("nologin"),
           f"systemd-sysusers makes the system user kelbra: {user} {made.stderr.strip()}")
    group = (root / "etc/group").read_text() if (root / "etc/group").exists() else ""
    expect(any(line.startswith("plugdev:") and "kelbra" in line.split(":")[3].split(",") for line in group.splitlines()),
           "kelbra is in plugdev, the USB encoders' group")
    created = run(["systemd-tmpfiles", f"--root={root}", "--create", "kelbra.conf"], check=False)
    state = root / "var/lib/kelbra"
    expect(created.returncode == 0 and state.is_dir() and (state.stat().st_mode & 0o777) == 0o700
           and user is not None and state.stat().st_uid == int(user[2]),
           f"systemd-tmpfiles makes /var/lib/kelbra, 0700, the user's: {created.stderr.strip()}")

    tool = root / "usr/bin/kelbra"
    # Unpacked, not configured (configuring would run postinst on the host): a
    # conffile waits as .dpkg-new until dpkg --configure puts it in place.
    for config in [root / "etc/kelbra/kelbra.toml.dpkg-new", *sorted((root / "usr/share/doc/kelbra/examples").glob("*.toml"))]:
        shown = run([tool, "config", "show", "--config", config], env=env, check=False)
        expect(shown.returncode == 0, f"kelbra config show takes {config.relative_to(root)}: {shown.stderr.strip()}")

    for page, wanted in [("man1/kelbra.1.gz", ["SERVICE COMMANDS", "CARDS COMMANDS", "DESK COMMANDS", "kelbra serve",
                                              "EXIT STATUS"]),
                         ("man5/kelbra.toml.5.gz", ["[service]", "[fias]", "kelbra config show"])]:
        path = root / "usr/share/man" / page
        rendered = run(["man", "--warnings", "-l", path], env=dict(env, MANWIDTH="80"), check=False)
        expect(rendered.returncode == 0 and not rendered.stderr.strip() and all(w in rendered.stdout for w in wanted),
               f"man {page} renders without warnings and holds {wanted}: {rendered.stderr.strip()[:300]}")

    bash_script = root / "usr/share/bash-completion/completions/kelbra"
    completed = run(["bash", "-c", f'source "{bash_script}"; COMP_WORDS=(kelbra token ""); COMP_CWORD=2; _kelbra; '
                     'echo "${COMPREPLY[*]}"'], check=False)
    words = completed.stdout.split()
    expect({"add", "revoke", "list"} <= set(words) and "guest" not in words,
           f"bash completes kelbra token with its own words: {completed.stdout.strip()} {completed.stderr.strip()}")
    completed = run(["bash", "-c", f'source "{bash_script}"; COMP_WORDS=(kelbra --json token add --st); COMP_CWORD=4; '
                     '_kelbra; echo "${COMPREPLY[*]}"'], check=False)
    expect(completed.stdout.split() == ["--state-dir"],
           f"bash completes an option of kelbra token add after a global one: {completed.stdout.strip()}")
    if shutil.which("fish"):
        fish_script = root / "usr/share/fish/vendor_completions.d/kelbra.fish"
        completed = run(["fish", "--no-config", "-c", f'source "{fish_script}"; complete -C "kelbra guest --si"'],
                        check=False)
        expect(completed.stdout.startswith("--site\t"), f"fish completes kelbra guest --si: {completed.stdout.strip()}")
    if shutil.which("zsh"):
        parsed = run(["zsh", "-n", root / "usr/share/zsh/vendor-completions/_kelbra"], check=False)
        expect(parsed.returncode == 0, f"zsh parses _kelbra: {parsed.stderr.strip()}")


def emulator_env(state: Path) -> Dict[str, str]:
    env = {k: v for k, v in os.environ.items() if not k.startswith(("KELBRA_", "LD_", "PKG_CONFIG"))}
    env["KELBRA_EMULATOR_DIR"] = str(state)
    # The tool's configuration and journal beside the state, never the user's own.
    for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"):
        env[name] = str(state.parent / f"{state.name}-{name.lower()}")
    return env


def desk_drivers_package(work: Path, source: Path, compiler: str, multiarch: str) -> Path:
    """A package of drivers like a vendor's: provides kelbra-drivers, conflicts with any other."""
    tree = work / "desk-drivers"
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    libdir = tree / "usr/lib" / multiarch
    libdir.mkdir(parents=True)
    for name in ["libd12.so", "libd12c.so"]:
        run([compiler, "-shared", "-fPIC", "-O2", f"-I{source / 'src/port'}", f"-Wl,-soname,{name}",
             source / "tests/packaging/desk_drivers.c", "-o", libdir / name])
    (tree / "DEBIAN").mkdir()
    (tree / "DEBIAN/control").write_text(
        "Package: desk-drivers\nVersion: 1.0\nArchitecture: " + arch + "\nMaintainer: Test <test@example.org>\n"
        "Provides: kelbra-drivers\nConflicts: kelbra-drivers\nDescription: drivers of a desk\n"
        " Stand-ins for a vendor's encoder drivers.\n")
    deb = work / "desk-drivers.deb"
    run(["dpkg-deb", "--root-owner-group", "--build", tree, deb])
    return deb


def main() -> int:
    debs, work, source = (Path(a).resolve() for a in sys.argv[1:4])
    compiler = sys.argv[4]
    if shutil.which("dpkg") is None:
        print("dpkg is not installed")
        return 1 if os.environ.get("CI") == "true" else 77
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    packages = {run(["dpkg-deb", "-f", deb, "Package"]).stdout.strip(): deb for deb in debs.glob("*.deb")}
    wanted = ["libkelbra1", "libkelbra-dev", "kelbra-emulator", "kelbra"]
    missing = [name for name in wanted if name not in packages]
    if missing:
        print("FAIL - packages not built:", missing)
        return 1

    root = Root(work / "root")
    root.dpkg("--unpack", *[str(packages[name]) for name in wanted])
    listed = root.dpkg("--list").stdout
    expect(all(f" {name} " in listed or f" {name}:" in listed for name in wanted), "dpkg --root lists the four packages")
    libdir = root.libdir()
    expect((libdir / "libkelbra.so.1").exists() and libdir.name != "lib", f"libkelbra.so.1 is in {libdir}")

    examples = source / "docs/examples"
    expected = (examples / "quickstart_c.txt").read_text()

    # CMake: a C-only project, with the scratch root as its only prefix.
    build = work / "cmake"
    run(["cmake", "-S", source / "tests/packaging/consumer", "-B", build, "-G", "Ninja",
         f"-DCMAKE_C_COMPILER={compiler}", f"-DCMAKE_PREFIX_PATH={root.path / 'usr'}",
         f"-DKELBRA_PREFIX={root.path}", f"-DKELBRA_EXAMPLE={examples / 'quickstart.c'}",
         "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF", "-DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF"])
    run(["cmake", "--build", build])
    printed = run([build / "quickstart"], env=emulator_env(work / "state-cmake"), check=False)
    expect(printed.stdout == expected, f"the CMake consumer prints the quick start's output ({printed.stderr.strip()})")

    # pkg-config: only the scratch root's kelbra.pc is visible.
    pc_env = dict(os.environ, PKG_CONFIG_LIBDIR=str(libdir / "pkgconfig"))
    pc_env.pop("PKG_CONFIG_PATH", None)
    flags = run(["pkg-config", "--cflags", "--libs", "kelbra"], env=pc_env).stdout.split()
    expect(any(f.startswith("-I" + str(root.path)) for f in flags), f"pkg-config points into the scratch root: {flags}")
    program = work / "pkg-config-quickstart"
    run([compiler, "-std=c11", "-Wall", "-Wextra", "-Werror", examples / "quickstart.c", *flags,
         f"-Wl,-rpath,{libdir}", "-o", program])
    printed = run([program], env=emulator_env(work / "state-pkg-config"), check=False)
    expect(printed.stdout == expected, f"the pkg-config consumer prints the quick start's output ({printed.stderr.strip()})")

    # The tool finds its library and the emulator in the scratch root.
    tool = root.path / "usr/bin/kelbra"
    env = emulator_env(work / "state-tool")
    version = run([tool, "version"], env=env, check=False)
    expect(version.returncode == 0 and "kelbra " in version.stdout, f"kelbra version: {version.stdout.strip()}")
    reset = run([tool, "emulator", "reset"], env=env, check=False)
    expect(reset.returncode == 0, f"kelbra emulator reset with kelbra-emulator installed: {reset.stderr.strip()}")
    check_service_files(root.path, env)

    # A desk with its own drivers: never both sets at once.
    desk = desk_drivers_package(work, source, compiler, libdir.name)
    refused = root.dpkg("--unpack", str(desk), check=False)
    expect(refused.returncode != 0 and "conflict" in (refused.stdout + refused.stderr).lower(),
           "drivers of a desk are refused while kelbra-emulator is installed")
    # The desk's own root: the library and the tool, the desk's drivers, no emulator.
    desk_root = Root(work / "desk-root")
    desk_root.dpkg("--unpack", str(packages["libkelbra1"]), str(packages["kelbra"]), str(desk))
    expect(not list(desk_root.libdir().glob("libkelbra_emulator*")), "the desk's root has no emulator")
    tool = desk_root.path / "usr/bin/kelbra"
    version = run([tool, "version"], env=env, check=False)
    expect(version.returncode == 0, f"kelbra version runs on the desk's drivers ({version.stderr.strip()})")
    reset = run([tool, "emulator", "reset"], env=env, check=False)
    expect(reset.returncode == 1 and "not installed" in reset.stderr and "kelbra-emulator" in reset.stderr,
           f"kelbra emulator reset says the emulator is not installed: {reset.stderr.strip()}")
    read = run([tool, "--encoder", "d12c", "read"], env=env, check=False)
    expect(read.returncode == 1 and "7" in read.stderr, f"kelbra read reaches the desk's driver: {read.stderr.strip()}")

    print(f"{'FAILED' if failures else 'passed'}: {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
