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
import tempfile
import threading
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


class Failures:
    """What a test found wrong, each printed as found (the first `shown`;
    all of them when None), so that one run reports every fault."""

    def __init__(self, shown: int | None = 30):
        self.items: list[str] = []
        self.shown = shown

    def check(self, ok: bool, what: str) -> None:
        if not ok:
            self.items.append(what)
            if self.shown is None or len(self.items) <= self.shown:
                print("FAIL:", what)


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


def unprivileged(folder: Path) -> list[str]:
    """Started by root, a server runs as nobody, owning only its folder (made reachable, not readable, on the
    way there); the command prefix for that, empty for any other user."""
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        return []
    for parent in folder.parents:
        if parent == Path(tempfile.gettempdir()) or parent == Path("/"):
            break
        parent.chmod(parent.stat().st_mode | 0o711)
    for path in [folder, *folder.rglob("*")]:
        shutil.chown(path, "nobody", "nogroup")
    return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"]


class NatsCluster:
    """A NATS cluster on loopback: nodes with JetStream and MQTT (sessions and
    retained messages at 3 replicas), each with its own folder and ports,
    started, killed and restarted by the test by PID. One user per desk and
    PMS user, by password."""

    def __init__(self, folder: Path, users: list[str], nodes: int = 3, password: str = "secret"):
        self.folder = folder
        self.password = password
        self.users = users
        self.names = [f"n{i + 1}" for i in range(nodes)]
        self.mqtt_ports = [free_port() for _ in self.names]
        self.route_ports = [free_port() for _ in self.names]
        self.monitor_ports = [free_port() for _ in self.names]  # /jsz, /connz, /subsz: what a node holds
        self.procs: list[subprocess.Popen | None] = [None] * nodes
        routes = ", ".join(f"nats-route://127.0.0.1:{p}" for p in self.route_ports)
        accounts = ", ".join(f'{{user: "{u}", password: "{password}"}}' for u in users)
        for i, name in enumerate(self.names):
            node = folder / name
            (node / "js").mkdir(parents=True, exist_ok=True)
            (node / "nats.conf").write_text(
                f"server_name: {name}\n"
                f"listen: 127.0.0.1:{free_port()}\n"
                f"http: 127.0.0.1:{self.monitor_ports[i]}\n"
                f'jetstream {{ store_dir: "{node / "js"}", max_memory_store: 64MB, max_file_store: 1GB }}\n'
                f"cluster {{ name: kelbra, listen: 127.0.0.1:{self.route_ports[i]}, routes: [{routes}] }}\n"
                f"mqtt {{ listen: 127.0.0.1:{self.mqtt_ports[i]}, stream_replicas: {nodes} }}\n"
                f"authorization {{ users: [{accounts}] }}\n")

    def address(self, i: int) -> str:
        return f"127.0.0.1:{self.mqtt_ports[i]}"

    def start_node(self, i: int) -> None:
        log = open(self.folder / self.names[i] / "nats.log", "ab")
        as_user = unprivileged(self.folder / self.names[i])
        config = self.folder / self.names[i] / "nats.conf"
        self.procs[i] = subprocess.Popen([*as_user, "nats-server", "-c", str(config)], stdout=log,
                                         stderr=subprocess.STDOUT)
        wait_port(self.mqtt_ports[i], 20, self.procs[i])

    def kill_node(self, i: int) -> None:
        """kill -9: the node goes with its connections, saying nothing."""
        proc = self.procs[i]
        if proc and proc.poll() is None:
            proc.send_signal(signal.SIGKILL)
            proc.wait()
        self.procs[i] = None

    def accepts(self, i: int, timeout: float = 10) -> bool:
        """The node's MQTT takes a session now (a CONNECT is accepted): its JetStream has what it needs."""
        import paho.mqtt.client as mqtt
        accepted = threading.Event()
        probe = mqtt.Client(client_id=f"probe-{self.names[i]}", clean_session=True)
        probe.username_pw_set(self.users[0], self.password)
        probe.on_connect = lambda _c, _u, _f, rc: rc == 0 and accepted.set()
        try:
            probe.connect("127.0.0.1", self.mqtt_ports[i], keepalive=10)
        except OSError:
            return False
        probe.loop_start()
        try:
            return accepted.wait(timeout)
        finally:
            probe.disconnect()
            probe.loop_stop()

    def wait_ready(self, timeout: float) -> float:
        """Seconds until every running node takes a session; TimeoutError after timeout."""
        started = time.monotonic()
        while time.monotonic() - started < timeout:
            if all(self.accepts(i, max(1.0, timeout - (time.monotonic() - started)))
                   for i, p in enumerate(self.procs) if p is not None):
                return time.monotonic() - started
            time.sleep(0.2)
        raise TimeoutError(f"the NATS cluster did not take sessions in {timeout} s (see {self.folder}/n*/nats.log)")

    def start(self) -> None:
        for i in range(len(self.names)):
            self.start_node(i)

    def dump_state(self, path: Path) -> None:
        """What each running node holds (streams, consumers and their leaders, connections and their
        subscriptions), from its monitoring port, into path as JSON: the evidence when a session stops."""
        import urllib.request
        state = {}
        for i, name in enumerate(self.names):
            if self.procs[i] is None:
                continue
            state[name] = {}
            for key, query in [("jsz", "/jsz?accounts=true&streams=true&consumers=true&config=true"),
                               ("connz", "/connz?subs=detail&limit=1000"), ("subsz", "/subsz?subs=1&limit=10000")]:
                try:
                    with urllib.request.urlopen(f"http://127.0.0.1:{self.monitor_ports[i]}{query}", timeout=5) as r:
                        state[name][key] = json.loads(r.read())
                except OSError as e:
                    state[name][key] = {"error": str(e)}
        path.write_text(json.dumps(state, indent=1))

    def stop(self) -> None:
        for i, proc in enumerate(self.procs):
            stop_process(proc)
            self.procs[i] = None


class RabbitBroker:
    """One RabbitMQ node with its MQTT plugin, loopback only, in its own
    folder: its own node name, ports, Erlang cookie and epmd (started here
    on loopback and stopped by PID), unprivileged. One user per desk and PMS
    user."""

    def __init__(self, folder: Path, users: list[str], password: str = "secret"):
        self.folder = folder
        self.password = password
        self.port = free_port()
        self.epmd_port = free_port()
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "definitions.json").write_text(json.dumps({
            "users": [{"name": u, "password": password, "tags": ""} for u in users],
            "vhosts": [{"name": "/"}],
            "permissions": [{"user": u, "vhost": "/", "configure": ".*", "write": ".*", "read": ".*"} for u in users]}))
        (folder / "rabbitmq.conf").write_text(
            f"listeners.tcp.default = 127.0.0.1:{free_port()}\n"
            f"mqtt.listeners.tcp.default = 127.0.0.1:{self.port}\n"
            "mqtt.allow_anonymous = false\n"
            "loopback_users = none\n"
            "definitions.import_backend = local_filesystem\n"
            f"definitions.local.path = {folder / 'definitions.json'}\n")
        (folder / "enabled_plugins").write_text("[rabbitmq_mqtt].\n")
        (folder / "rabbitmq-env.conf").write_text("")
        self.env = dict(
            os.environ, HOME=str(folder), RABBITMQ_NODENAME=f"kelbra-test-{self.port}@localhost",
            RABBITMQ_NODE_IP_ADDRESS="127.0.0.1", RABBITMQ_DIST_PORT=str(free_port()),
            ERL_EPMD_ADDRESS="127.0.0.1", ERL_EPMD_PORT=str(self.epmd_port),
            RABBITMQ_MNESIA_BASE=str(folder / "mnesia"), RABBITMQ_LOG_BASE=str(folder / "log"),
            RABBITMQ_LOGS=str(folder / "log" / "rabbit.log"), RABBITMQ_PID_FILE=str(folder / "rabbit.pid"),
            RABBITMQ_ENABLED_PLUGINS_FILE=str(folder / "enabled_plugins"),
            RABBITMQ_CONFIG_FILE=str(folder / "rabbitmq"), RABBITMQ_CONF_ENV_FILE=str(folder / "rabbitmq-env.conf"),
            RABBITMQ_ADVANCED_CONFIG_FILE=str(folder / "advanced.config"),
            RABBITMQ_PLUGINS_EXPAND_DIR=str(folder / "plugins"),
            RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}")
        self.epmd: subprocess.Popen | None = None
        self.proc: subprocess.Popen | None = None

    def start(self, timeout: float = 90) -> None:
        log = open(self.folder / "rabbitmq.log", "ab")
        as_user = unprivileged(self.folder)
        self.epmd = subprocess.Popen([*as_user, "epmd", "-address", "127.0.0.1", "-port", str(self.epmd_port)],
                                     stdout=log, stderr=subprocess.STDOUT)
        wait_port(self.epmd_port, 10, self.epmd)
        self.proc = subprocess.Popen([*as_user, "/usr/lib/rabbitmq/bin/rabbitmq-server"], env=self.env,
                                     cwd=self.folder, stdout=log, stderr=subprocess.STDOUT)
        wait_port(self.port, timeout, self.proc)

    def stop(self) -> None:
        # The script runs the Erlang VM as its child, whose PID the node writes.
        try:
            beam = int((self.folder / "rabbit.pid").read_text().strip())
            os.kill(beam, signal.SIGTERM)
        except (OSError, ValueError):
            pass
        stop_process(self.proc, 30)
        stop_process(self.epmd)
        self.proc = self.epmd = None


def job_lines(database: Path) -> list[dict]:
    """Every state change of every job in the journal database, oldest first, as GET /v1/journal gives them:
    {"at": ..., "job": {...}}."""
    if not database.exists():
        return []
    with sqlite3.connect(f"file:{database}?mode=ro", uri=True) as db:
        try:
            rows = db.execute("SELECT at, entry FROM job_history ORDER BY seq").fetchall()
        except sqlite3.OperationalError:
            return []  # not yet made by the service
    return [{"at": at, "job": json.loads(entry)} for at, entry in rows]


class Desk:
    """One `kelbra serve` with its own state, emulated encoders and [mqtt] section."""

    def __init__(self, kelbra: Path, folder: Path, broker: Broker, site: str, name: str, keys: dict[str, bytes],
                 extra_env: dict | None = None, command: list[str] | None = None, mqtt_extra: str = "",
                 hosts: list[str] | None = None):
        """hosts: the brokers ("host:port") in the order this desk tries them, in place of the broker's port."""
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
            + (f"hosts = {json.dumps(hosts)}\n" if hosts else f"port = {broker.port}\n") +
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
        """Every job entry of the desk's journal."""
        return job_lines(self.folder / "desk-journal.sqlite")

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
