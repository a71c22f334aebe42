"""Starts `kelbra serve` on a free loopback port and talks to it over real
sockets: HTTP (http.client) and a small WebSocket client (the standard
library has none). Standard library only.

A Service runs the native tool, or kelbra.exe under Wine (windows=True),
whose paths are then given as Z: paths. It is stopped by its process id.
"""

import base64
import http.client
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time

from wine_prefix import WinePrefix, windows_path  # noqa: F401 (windows_path: for the tests that import it here)

LISTENING = re.compile(r"listening on 127\.0\.0\.1:(\d+)")


def request(port, method, path, body=None, token=None, headers=None, raw=None, timeout=60):
    """An HTTP request to the service on 127.0.0.1:port: (status, headers as a
    dict of lower-case names, JSON or None; a body of another type as text)."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    h = {"Host": f"127.0.0.1:{port}"}
    if token:
        h["Authorization"] = "Bearer " + token
    if body is not None or raw is not None:
        h["Content-Type"] = "application/json"
    h.update(headers or {})
    data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
    try:
        c.request(method, path, body=data, headers=h)
        r = c.getresponse()
        text = r.read()
        got = {k.lower(): v for k, v in r.getheaders()}
        if text and not got.get("content-type", "application/json").startswith("application/json"):
            return r.status, got, text.decode()  # /metrics: the Prometheus text format
        return r.status, got, json.loads(text) if text else None
    finally:
        c.close()


def raw_request(port, data, timeout=30):
    """Bytes as they are, on a connection of their own (send Connection: close):
    (status, JSON or None). The bytes may be what no HTTP client would send."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        answer = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            answer += chunk
    head, _, body = answer.partition(b"\r\n\r\n")
    if not head:
        raise ConnectionError("the service closed the connection without an answer")
    status = int(head.split(b" ", 2)[1])
    return status, json.loads(body) if body.strip() else None


class Service:
    def __init__(self, kelbra, windows=False, config="", start_timeout=60, emulator=True, card_wait_seconds=0):
        self.kelbra = kelbra
        self.windows = windows
        self.emulator = emulator  # serve the emulator's controls (--emulator)
        self.start_timeout = start_timeout
        self.dir = tempfile.mkdtemp(prefix="kelbra-serve-")
        self.state_dir = os.path.join(self.dir, "state")
        self.emulator_dir = os.path.join(self.dir, "emulator")
        os.makedirs(self.emulator_dir)
        self.config = os.path.join(self.dir, "kelbra.toml")
        # The hotel and the desk's journal, for a build with the desk layer;
        # a build without it reads only [service].
        self.desk_journal = os.path.join(self.dir, "desk.sqlite")
        # A job finds no card at once unless a test waits for one: most tests are about what comes after.
        wait = f"card_wait_seconds = {card_wait_seconds}\n"
        config = config.replace("[desk]\n", "[desk]\n" + wait, 1) if "[desk]\n" in config else "[desk]\n" + wait + config
        with open(self.config, "w") as f:
            f.write(f"[hotel]\nsite = 3413624\n[journal]\npath = '{self.path(self.desk_journal)}'\n" + config)
        self.env = dict(os.environ, KELBRA_EMULATOR_DIR=self.path(self.emulator_dir),
                        XDG_CONFIG_HOME=os.path.join(self.dir, "config"), XDG_DATA_HOME=os.path.join(self.dir, "data"),
                        XDG_STATE_HOME=os.path.join(self.dir, "xdg-state"))
        for name in ("KELBRA_STATE_DIR", "KELBRA_CONFIG"):
            self.env.pop(name, None)
        self.wine = WinePrefix(os.path.join(self.dir, "wine")) if windows else None
        if self.wine:
            self.env = self.wine.environment(self.env)
        self.wrapper = []  # a command serve runs under (unshare -n ...)
        self.process = None
        self.preexec = None  # run in the child before kelbra serve (POSIX), e.g. to lower a limit
        self.port = None
        self.log_path = os.path.join(self.dir, "serve.log")

    def path(self, p):
        return windows_path(p) if self.windows else p

    def command(self, *args):
        base = ["wine", self.kelbra] if self.windows else [self.kelbra]
        return base + list(args)

    def common(self):
        return ["--config", self.path(self.config), "--state-dir", self.path(self.state_dir)]

    def run(self, *args):
        """Runs a kelbra command (token add, ...) to its end."""
        return subprocess.run(self.command(*args), env=self.env, capture_output=True, text=True, timeout=120)

    def add_token(self, name, role="admin", expires=None):
        """A new token; admin unless a role is given, as tests of other things need every right."""
        extra = ["--role", role] + (["--expires", expires] if expires else [])
        r = self.run("token", "add", name, *extra, *self.common())
        if r.returncode != 0:
            raise RuntimeError(f"kelbra token add {name}: {r.stderr}")
        return r.stdout.strip()

    def revoke_token(self, name):
        r = self.run("token", "revoke", name, *self.common())
        if r.returncode != 0:
            raise RuntimeError(f"kelbra token revoke {name}: {r.stderr}")

    def spawn(self, extra=()):
        """Starts kelbra serve and returns at once; the log of this run is self.run_log()."""
        self.start_at = os.path.getsize(self.log_path) if os.path.exists(self.log_path) else 0
        if getattr(self, "log", None):
            self.log.close()
        self.log = open(self.log_path, "a")
        self.process = subprocess.Popen(self.wrapper + self.command("serve", "--port", "0", *(["--emulator"] if self.emulator else []),
                                                     *self.common(), *extra),
                                        env=self.env, stdout=subprocess.DEVNULL, stderr=self.log,
                                        preexec_fn=self.preexec)
        return self

    def run_log(self):
        with open(self.log_path) as f:
            f.seek(self.start_at)
            return f.read()

    def wait_for_log(self, text, timeout=30):
        """Waits until this run's log holds text; False when the process ended or the time ran out first."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.run_log():
                return True
            if self.process.poll() is not None:
                return text in self.run_log()
            time.sleep(0.02)
        return False

    def start(self, extra=()):
        self.spawn(extra)
        deadline = time.monotonic() + self.start_timeout
        while time.monotonic() < deadline:
            text = self.run_log()
            m = LISTENING.search(text)
            if m and "ready" in text:
                self.port = int(m.group(1))
                return self
            if self.process.poll() is not None:
                raise RuntimeError("kelbra serve ended at start:\n" + self.log_text())
            time.sleep(0.05)
        self.kill()
        raise RuntimeError("kelbra serve did not start in time:\n" + self.log_text())

    def log_text(self):
        with open(self.log_path) as f:
            return f.read()

    def stop(self, timeout=30):
        """SIGTERM (Wine: SIGINT, which it hands to the program as Ctrl-C); the exit status."""
        if self.process is None or self.process.poll() is not None:
            return None if self.process is None else self.process.returncode
        self.ask_to_stop()
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise

    def ask_to_stop(self):
        self.process.send_signal(signal.SIGINT if self.windows else signal.SIGTERM)

    def kill(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait(10)

    def close(self):
        try:
            self.stop()
        finally:
            self.kill()
            if getattr(self, "log", None):
                self.log.close()
            if self.wine:
                self.wine.stop()
            shutil.rmtree(self.dir, ignore_errors=True)

    # ---- HTTP ---------------------------------------------------------------

    def request(self, method, path, body=None, **kw):
        """(status, headers as a dict of lower-case names, JSON or None)."""
        return request(self.port, method, path, body, **kw)

    def desk_cookie(self, token):
        """Signs a web desk in as the token's name: its one-time link, opened; the Cookie header to send."""
        status, _, link = self.request("POST", "/v1/desk/links", token=token)
        if status != 201:
            raise RuntimeError(f"POST /v1/desk/links: {status} {link}")
        path = link["url"].split(f":{self.port}", 1)[1]
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            c.request("GET", path, headers={"Host": f"127.0.0.1:{self.port}"})
            r = c.getresponse()
            r.read()
            cookie = r.getheader("Set-Cookie", "")
        finally:
            c.close()
        return cookie.split(";", 1)[0]

    def origin(self):
        return f"http://127.0.0.1:{self.port}"

    def journal_total(self, token):
        return self.request("GET", "/v1/journal?limit=1", token=token)[2]["total"]

    def emulator_state(self, token, encoder="d12"):
        return self.request("GET", f"/v1/emulator/{encoder}", token=token)[2]


class StreamClosed(ConnectionError):
    """The server closed the event stream with a close frame: its code and reason."""

    def __init__(self, code, reason):
        super().__init__(f"the server closed the event stream ({code} {reason})")
        self.code = code
        self.reason = reason


class WebSocket:
    """Just enough of RFC 6455 for reading the event stream."""

    def __init__(self, port, token=None, protocols=None, origin=None, timeout=30, headers=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        lines = [f"GET /v1/events HTTP/1.1", f"Host: 127.0.0.1:{port}", "Upgrade: websocket",
                 "Connection: Upgrade", f"Sec-WebSocket-Key: {key}", "Sec-WebSocket-Version: 13"]
        if token:
            lines.append(f"Authorization: Bearer {token}")
        if origin:
            lines.append(f"Origin: {origin}")
        if protocols:
            lines.append("Sec-WebSocket-Protocol: " + ", ".join(protocols))
        lines += [f"{k}: {v}" for k, v in (headers or {}).items()]
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            self.buffer += chunk
        head, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
        self.response = head.decode(errors="replace")
        self.status = int(self.response.split(" ")[1]) if self.response else 0

    def _read(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("the event stream closed")
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def message(self):
        """The next text message as JSON."""
        while True:
            b0, b1 = self._read(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._read(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._read(8))[0]
            payload = self._read(n)
            opcode = b0 & 0x0F
            if opcode == 1:
                return json.loads(payload)
            if opcode == 8:
                code = struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else None
                raise StreamClosed(code, payload[2:].decode(errors="replace"))

    def until(self, predicate, limit=500):
        """Messages up to and including the first that predicate accepts."""
        seen = []
        for _ in range(limit):
            m = self.message()
            seen.append(m)
            if predicate(m):
                return seen
        raise AssertionError(f"no such event in {limit} messages")

    def closed_by_server(self, limit=1000):
        """Reads on (bounded by the socket's timeout) until the server's close frame; the StreamClosed."""
        for _ in range(limit):
            try:
                self.message()
            except StreamClosed as closed:
                return closed
        raise AssertionError(f"the stream was still open after {limit} messages")

    def close(self):
        try:
            mask = os.urandom(4)
            self.sock.sendall(bytes([0x88, 0x80]) + mask)
        except OSError:
            pass
        self.sock.close()
