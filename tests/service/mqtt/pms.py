"""A PMS-side MQTT client for Kelbra desks: signs requests, sends them at
QoS 1 on a persistent session, collects and checks the replies.

    pms = Pms("127.0.0.1", 1883, "pms", key_bytes, root="kelbra")
    pms.start()
    rid = pms.request("berlin", "front1", "card:issue", {"card": {...}})
    reply = pms.wait(rid, timeout=30)

Only the standard library and Debian's python3-paho-mqtt.
"""
from __future__ import annotations

import hashlib
import hmac
import json
import socket
import threading
import time
import uuid
from dataclasses import dataclass, field

import paho.mqtt.client as mqtt


def sign(key: bytes, topic: str, body: str) -> str:
    """HMAC-SHA256 over the topic, a line feed and the body, in hex."""
    return hmac.new(key, (topic + "\n" + body).encode(), hashlib.sha256).hexdigest()


def envelope(body: str, signature: str | None) -> bytes:
    return json.dumps({"body": body, "signature": signature}).encode()


@dataclass
class Sent:
    request_id: str
    topic: str
    payload: bytes
    first_sent: float
    last_sent: float
    sends: int = 1


@dataclass
class Reply:
    topic: str
    body: dict
    signed_ok: bool
    received: float


@dataclass
class Pms:
    host: str
    port: int
    client_id: str
    key: bytes
    root: str = "kelbra"
    username: str | None = None
    password: str | None = None
    tls_ca: str | None = None  # the CA that signed the broker's certificate: TLS on
    # The nodes of a clustered broker, (host, port) in the order to try them; host and port are the first.
    hosts: list = field(default_factory=list)
    sent: dict = field(default_factory=dict)
    replies: dict = field(default_factory=dict)  # request id -> [Reply]
    statuses: dict = field(default_factory=dict)  # (site, desk) -> status JSON
    status_history: dict = field(default_factory=dict)  # (site, desk) -> [status JSON, ...]
    status_seen: dict = field(default_factory=dict)  # (site, desk) -> when a live (not retained) status came
    disconnects: list = field(default_factory=list)  # (when, broker) the PMS lost its broker
    connects: list = field(default_factory=list)  # (when, broker) it was accepted
    unmatched: list = field(default_factory=list)

    def __post_init__(self):
        self._lock = threading.Condition()
        # A persistent session: replies published while this client is away wait at the broker.
        self._mqtt = mqtt.Client(client_id=self.client_id, clean_session=False)
        self._mqtt.max_inflight_messages_set(100)
        self._mqtt.max_queued_messages_set(0)
        if self.username:
            self._mqtt.username_pw_set(self.username, self.password)
        if self.tls_ca:
            self._mqtt.tls_set(ca_certs=self.tls_ca)
        self._mqtt.reconnect_delay_set(0.2, 2)
        self._mqtt.on_connect = self._on_connect
        self._mqtt.on_disconnect = self._on_disconnect
        self._mqtt.on_connect_fail = lambda client, _userdata: self._next_broker(client)
        self._broker = 0
        if not self.hosts:
            self.hosts = [(self.host, self.port)]
        self._mqtt.on_message = self._on_message
        self.connected = threading.Event()

    # -- connection
    def start(self, timeout: float = 10) -> None:
        self._mqtt.connect_async(*self.hosts[self._broker], keepalive=10)
        self._mqtt.loop_start()
        if not self.connected.wait(timeout):
            raise RuntimeError(f"the PMS client did not connect to {self.host}:{self.port}")

    def stop(self) -> None:
        self._mqtt.disconnect()
        self._mqtt.loop_stop()

    def _on_connect(self, client, _userdata, _flags, rc):
        if rc != 0:
            return
        self.connects.append((time.monotonic(), self.hosts[self._broker]))
        # Small messages both ways: without this, Nagle and delayed ACKs add 40 ms to a round trip.
        client.socket().setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        client.subscribe(f"{self.root}/+/+/replies/{self.client_id}", qos=1)
        # A status is said again every keepalive: it needs no queue, and a QoS 0 subscription is not held up
        # while a clustered broker moves the queues of a node that died.
        client.subscribe(f"{self.root}/+/+/status", qos=0)
        self.connected.set()

    def _on_disconnect(self, client, _userdata, rc):
        if rc == 0:
            return
        self.disconnects.append((time.monotonic(), self.hosts[self._broker]))
        self._next_broker(client)

    def _next_broker(self, client) -> None:
        """The loop reconnects to the next node of the list, on the same session."""
        if len(self.hosts) > 1:
            self._broker = (self._broker + 1) % len(self.hosts)
            client.connect_async(*self.hosts[self._broker], keepalive=10)

    def _on_message(self, _client, _userdata, msg):
        parts = msg.topic.split("/")
        now = time.monotonic()
        if msg.topic.endswith("/status"):
            with self._lock:
                status = json.loads(msg.payload)
                self.statuses[(parts[-3], parts[-2])] = status
                self.status_history.setdefault((parts[-3], parts[-2]), []).append(status)
                if not msg.retain:
                    self.status_seen[(parts[-3], parts[-2])] = now
                self._lock.notify_all()
            return
        env = json.loads(msg.payload)
        body = json.loads(env["body"])
        ok = env.get("signature") is not None and hmac.compare_digest(
            env["signature"], sign(self.key, msg.topic, env["body"]))
        with self._lock:
            self.replies.setdefault(body.get("request_id", ""), []).append(Reply(msg.topic, body, ok, now))
            self._lock.notify_all()

    # -- requests
    def body(self, request_id: str, params: dict | None = None, timestamp: int | None = None, **extra) -> str:
        b = {"request_id": request_id, "client_id": self.client_id,
             "timestamp": int(time.time()) if timestamp is None else timestamp}
        b.update(extra)
        if params is not None:
            b["params"] = params
        return json.dumps(b)

    def topic(self, site: str, desk: str, name: str) -> str:
        return f"{self.root}/{site}/{desk}/requests/{name}"

    def publish_raw(self, topic: str, payload: bytes, request_id: str) -> None:
        now = time.monotonic()
        with self._lock:
            s = self.sent.get(request_id)
            if s and s.payload == payload:
                s.sends += 1
                s.last_sent = now
            else:
                self.sent[request_id] = Sent(request_id, topic, payload, now, now)
        self._mqtt.publish(topic, payload, qos=1)

    def request(self, site: str, desk: str, name: str, params: dict | None = None, request_id: str | None = None,
                key: bytes | None = None, unsigned: bool = False, **extra) -> str:
        rid = request_id or uuid.uuid4().hex
        topic = self.topic(site, desk, name)
        body = self.body(rid, params, **extra)
        sig = None if unsigned else sign(key or self.key, topic, body)
        self.publish_raw(topic, envelope(body, sig), rid)
        return rid

    def resend(self, request_id: str) -> None:
        """The same message again, byte for byte."""
        s = self.sent[request_id]
        self.publish_raw(s.topic, s.payload, request_id)

    # -- replies
    def answered(self, request_id: str) -> bool:
        with self._lock:
            return bool(self.replies.get(request_id))

    def wait(self, request_id: str, timeout: float = 30) -> Reply:
        deadline = time.monotonic() + timeout
        with self._lock:
            while not self.replies.get(request_id):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no reply to {request_id} in {timeout} s")
                self._lock.wait(left)
            return self.replies[request_id][0]

    def wait_status(self, site: str, desk: str, state: str, timeout: float = 30) -> dict:
        deadline = time.monotonic() + timeout
        with self._lock:
            while self.statuses.get((site, desk), {}).get("state") != state:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"desk {site}/{desk} not {state} in {timeout} s: {self.statuses.get((site, desk))}")
                self._lock.wait(left)
            return self.statuses[(site, desk)]

    def desk_state(self, site: str, desk: str) -> str:
        """What a PMS may believe of a desk: "online" only while the desk keeps saying so (it does every
        keepalive_seconds); an "online" not said again for twice that is "stale", whatever the broker retains."""
        with self._lock:
            status = self.statuses.get((site, desk))
            if not status or status.get("state") != "online":
                return "offline"
            keepalive = status.get("keepalive_seconds", 30)
            seen = self.status_seen.get((site, desk))
            # A retained status came with the subscription: its age is in its own time.
            age = time.monotonic() - seen if seen is not None else time.time() - status.get("time", 0)
            return "online" if age <= 2 * keepalive else "stale"

    def wait_until(self, predicate, timeout: float) -> bool:
        deadline = time.monotonic() + timeout
        with self._lock:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._lock.wait(min(left, 0.5))
            return True
