"""A chain on one machine for the tests and the benchmark: a Mosquitto broker
on a free loopback port with its own configuration (a user and an ACL per
desk, persistence in its own folder), and key services (`kelbra serve`), each
with its own state folder and emulated encoders."""
from __future__ import annotations

import getpass
import json
import os
import re
import shutil
import signal
import sqlite3
import socket
import subprocess
import sys
import time
from pathlib import Path

ROOT = "kelbra"


def require(name: str, tools: list[str]) -> None:
    """Exits 77 (skipped) when paho-mqtt or one of the tools is missing; under CI (CI=true) that fails (1)."""
    missing = [t for t in tools if not shutil.which(t)]
    try:
        import paho.mqtt.client  # noqa: F401
    except ImportError:
        missing.insert(0, "python3-paho-mqtt")
    if not missing:
        return
    if os.environ.get("CI") == "true":
        print(f"{name}: {', '.join(missing)} not installed", file=sys.stderr)
        sys.exit(1)
    print(f"{name}: SKIPPED, {', '.join(missing)} not installed")
    sys.exit(77)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port: int, timeout: float, proc: subprocess.Popen | None = None) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"process {proc.pid} ended with {proc.returncode} before port {port} opened")
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.05)
    raise TimeoutError(f"nothing listens on 127.0.0.1:{port} after {timeout} s")


def stop_process(proc: subprocess.Popen | None, timeout: float = 10) -> int | None:
    """SIGTERM, then SIGKILL after timeout; the exit status (None when there was no process)."""
    if proc is None:
        return None
    if proc.poll() is not None:
        return proc.returncode
    proc.send_signal(signal.SIGTERM)
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return -9


class Broker:
    """mosquitto with passwords and an ACL: each desk reads its own requests
    and writes its own replies, events and status; the PMS users write
    requests and read the rest."""

    def __init__(self, folder: Path, site: str, desks: list[str], pms_users: list[str], password: str = "secret",
                 tls: dict[str, Path] | None = None):
        """tls: {"cafile", "certfile", "keyfile"} makes the listener TLS only."""
        self.folder = folder
        self.port = free_port()
        self.password = password
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "data").mkdir(exist_ok=True)
        users = [f"desk-{d}" for d in desks] + pms_users
        passwd = folder / "passwd"
        passwd.write_text("")
        for u in users:
            subprocess.run(["mosquitto_passwd", "-b", str(passwd), u, password], check=True)
        acl = []
        for d in desks:
            prefix = f"{ROOT}/{site}/{d}"
            acl += [f"user desk-{d}", f"topic read {prefix}/requests/#", f"topic write {prefix}/replies/#",
                    f"topic write {prefix}/events", f"topic readwrite {prefix}/status", ""]
        for u in pms_users:
            acl += [f"user {u}", f"topic write {ROOT}/+/+/requests/#", f"topic read {ROOT}/+/+/replies/{u}",
                    f"topic read {ROOT}/+/+/events", f"topic read {ROOT}/+/+/status", ""]
        (folder / "acl").write_text("\n".join(acl) + "\n")
        (folder / "mosquitto.conf").write_text(
            f"listener {self.port} 127.0.0.1\n"
            + "".join(f"{k} {v}\n" for k, v in (tls or {}).items()) +
            # Started by root, mosquitto would otherwise become the user mosquitto, who cannot read this folder.
            f"user {getpass.getuser()}\n"
            "allow_anonymous false\n"
            f"password_file {passwd}\n"
            f"acl_file {folder / 'acl'}\n"
            "persistence true\n"
            f"persistence_location {folder / 'data'}/\n"
            "max_queued_messages 10000\n"
            "max_inflight_messages 100\n"
            "set_tcp_nodelay true\n"
            "log_dest stderr\n"
            "log_type error\nlog_type warning\n")
        self.proc: subprocess.Popen | None = None

    def start(self) -> None:
        self.log = open(self.folder / "mosquitto.log", "ab")
        self.proc = subprocess.Popen(["mosquitto", "-c", str(self.folder / "mosquitto.conf")],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        wait_port(self.port, 10, self.proc)

    def stop(self) -> None:
        # SIGTERM: the broker writes its sessions and queued messages to disk first.
        stop_process(self.proc)
        self.proc = None

    def restart(self, down_seconds: float = 1.0) -> None:
        self.stop()
        time.sleep(down_seconds)
        self.start()


# A rolled journal's archives: jobs-20261223T173000.000Z.jsonl (the names sort by age).
ARCHIVE = re.compile(r"jobs-\d{8}T\d{6}\.\d{3}Z\.jsonl")


def job_lines(state: Path) -> list[dict]:
    """The job lines of the job journal in state, as GET /v1/journal reads them: the archives kept, oldest first,
    then jobs.jsonl; dispatch lines and the copies a roll carries into the new file ("carried": true) left out."""
    current = state / "jobs.jsonl"
    files = sorted(p for p in state.glob("jobs-*.jsonl") if ARCHIVE.fullmatch(p.name))
    # A roll cut short may leave the current file under an archive's name too.
    files = [p for p in files if not (current.exists() and os.path.samefile(p, current))]
    out = []
    for path in files + ([current] if current.exists() else []):
        for line in path.read_text().splitlines():
            try:
                entry = json.loads(line)
            except ValueError:
                continue  # a torn last line of a killed process
            if "job" in entry and not entry.get("carried"):
                out.append(entry)
    return out


class Desk:
    """One `kelbra serve` with its own state, emulated encoders and [mqtt] section."""

    def __init__(self, kelbra: Path, folder: Path, broker: Broker, site: str, name: str, keys: dict[str, bytes],
                 extra_env: dict | None = None, command: list[str] | None = None, mqtt_extra: str = ""):
        self.folder = folder
        self.site = site
        self.name = name
        self.proc: subprocess.Popen | None = None
        folder.mkdir(parents=True, exist_ok=True)
        keys_file = folder / "pms-keys"
        keys_file.write_text("".join(f"{c} = {k.hex()}\n" for c, k in keys.items()))
        keys_file.chmod(0o600)
        pw = folder / "mqtt-password"
        pw.write_text(broker.password + "\n")
        pw.chmod(0o600)
        (folder / "kelbra.toml").write_text(
            "[service]\n"
            "port = 0\n"
            "emulator = true\n"
            "queue_limit = 256\n"
            "keep_jobs = 5000\n"
            # The desk layer's journal of card writes, in this desk's folder.
            '\n[journal]\npath = "desk-journal.sqlite"\n'
            "\n[mqtt]\n"
            f"port = {broker.port}\n"
            f'username = "desk-{name}"\n'
            'password_file = "mqtt-password"\n'
            f'site = "{site}"\n'
            f'desk = "{name}"\n'
            'keys_file = "pms-keys"\n'
            "reconnect_max_seconds = 2\n" + mqtt_extra)
        self.env = dict(os.environ, KELBRA_EMULATOR_DIR=str(folder / "emulator"), **(extra_env or {}))
        self.command = command or [str(kelbra), "serve", "--config", str(folder / "kelbra.toml"),
                                   "--state-dir", str(folder / "state")]

    def start(self) -> None:
        self.log = open(self.folder / "serve.log", "ab")
        self.proc = subprocess.Popen(self.command, env=self.env, stdout=self.log, stderr=subprocess.STDOUT,
                                     cwd=self.folder)

    def kill(self) -> None:
        """kill -9: no goodbye, no offline status but the broker's last will."""
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()
        self.proc = None

    def stop(self) -> int | None:
        """The exit status: 0 for a clean stop (a sanitizer's report makes it another)."""
        status = stop_process(self.proc)
        self.proc = None
        return status

    def wait_log(self, words: list[str], timeout: float) -> str | None:
        """The first line of the desk's log holding every one of words; None after timeout or once it ended."""
        path = self.folder / "serve.log"
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if path.exists():
                for line in path.read_text(errors="replace").splitlines():
                    if all(w in line for w in words):
                        return line
            if self.proc is not None and self.proc.poll() is not None:
                return None
            time.sleep(0.1)
        return None

    def journal(self) -> list[dict]:
        """Every job entry of the desk's job journal (its dispatch lines left out)."""
        return job_lines(self.folder / "state")

    def desk_journal(self) -> list[dict]:
        """The desk layer's entries (one per card operation), as {job, status, image, operation}."""
        path = self.folder / "desk-journal.sqlite"
        if not path.exists():
            return []
        with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
            rows = db.execute("SELECT job, status, image, operation FROM entries ORDER BY id").fetchall()
        return [{"job": j, "status": s, "image": i, "operation": o} for j, s, i, o in rows]

    def refusals(self) -> list[dict]:
        """The signed requests the front end refused, as the job journal keeps them: never queued, in state error."""
        return [{"request_id": j["params"]["request_id"], "code": j["params"]["refusal"], "job": j}
                for j in (line["job"] for line in self.journal())
                if j["state"] == "error" and j["actor"].startswith("mqtt:") and "refusal" in j["params"]]

    def refusal_counts(self) -> list[dict]:
        """The minutes' counts of requests refused before a signature held (one entry a claimed client and minute),
        as the job journal keeps them: operation mqtt:refusals, params {"refused", "codes", "minute", ...}."""
        return [j for j in (line["job"] for line in self.journal())
                if j["state"] == "error" and j["operation"] == "mqtt:refusals"]

    def emulator_card(self, kind: str = "d12") -> str | None:
        path = self.folder / "emulator" / f"{kind}.json"
        if not path.exists():
            return None
        card = json.loads(path.read_text()).get("card")
        return card["image"] if card else None
