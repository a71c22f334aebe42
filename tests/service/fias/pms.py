"""A PMS as the key system meets it over FIAS, standard library only.

It plays either side of the TCP link: it connects to a key system that
listens (the key system's server role) or listens for a key system that
connects to it (the client role, what most PMSs offer). Records are
STX, a two-letter id, '|', fields (two-character id, value, '|'), ETX; values
travel as Latin-1.

    link = pms.connect(port)            # or: server = pms.Listener(); link = server.accept()
    link.handshake()                    # LS -> LD, LR..., LA; then our LA
    answer = link.request("KR", WS="FRONT1", RN="0305", KT="N", GD="261224", **{"G#": "4711"})
    assert answer.type == "KA" and answer["AS"] == "OK"
"""

import socket
import time

STX = b"\x02"
ETX = b"\x03"


class Record:
    def __init__(self, type_, fields):
        self.type = type_
        self.fields = dict(fields)

    def __getitem__(self, field_id):
        return self.fields[field_id]

    def get(self, field_id, default=None):
        return self.fields.get(field_id, default)

    def __contains__(self, field_id):
        return field_id in self.fields

    def __repr__(self):
        return self.type + "|" + "".join(f"{k}{v}|" for k, v in self.fields.items())


def encode(type_, fields):
    body = type_ + "|" + "".join(f"{k}{v}|" for k, v in fields.items())
    return STX + body.encode("latin-1") + ETX


def parse(body):
    text = body.decode("latin-1")
    parts = text.split("|")
    fields = {}
    for part in parts[1:]:
        if part:
            fields[part[:2]] = part[2:]
    return Record(parts[0], fields)


class LinkClosed(Exception):
    pass


class Link:
    """One TCP connection between the PMS and the key system."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""
        self.ready = []
        self.closed = False
        self.alive_checks = 0  # LA records the key system sent once the link was up

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()

    def send_bytes(self, data):
        self.sock.sendall(data)

    def send(self, type_, fields=None, **more):
        fields = dict(fields or {}, **more)
        self.send_bytes(encode(type_, fields))

    def receive(self, timeout=5.0):
        """The next record; LinkClosed when the key system closed the link, TimeoutError when none came."""
        deadline = time.monotonic() + timeout
        while not self.ready:
            if self.closed:
                raise LinkClosed("the key system closed the link")
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no record within {timeout} s")
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                continue
            except ConnectionError:
                data = b""
            if not data:
                self.closed = True
                continue
            self.buffer += data
            while ETX in self.buffer:
                end = self.buffer.index(ETX)
                start = self.buffer.rfind(STX, 0, end)
                if start >= 0:
                    self.ready.append(parse(self.buffer[start + 1:end]))
                self.buffer = self.buffer[end + 1:]
        return self.ready.pop(0)

    def next(self, timeout=5.0):
        """The next record that is not an alive check (LA)."""
        while True:
            record = self.receive(timeout)
            if record.type != "LA":
                return record
            self.alive_checks += 1

    def handshake(self, version=None):
        """LS; the key system answers LD, one LR per record type and LA; we answer LA.
        Returns the LD and the LR records, after checking their fields."""
        now = time.localtime()
        self.send("LS", DA=time.strftime("%y%m%d", now), TI=time.strftime("%H%M%S", now))
        ld = self.receive()
        assert ld.type == "LD", f"expected LD, got {ld}"
        assert len(ld["DA"]) == 6 and ld["DA"].isdigit(), ld
        assert len(ld["TI"]) == 6 and ld["TI"].isdigit(), ld
        assert ld["IF"] == "DL", ld
        if version is not None:
            assert ld["V#"] == version, ld
        described = {}
        while True:
            record = self.receive()
            if record.type == "LA":
                break
            assert record.type == "LR", f"expected LR or LA, got {record}"
            described[record["RI"]] = record["FL"]
        self.send("LA", DA=time.strftime("%y%m%d"), TI=time.strftime("%H%M%S"))
        return ld, described

    def request(self, type_, fields=None, timeout=30.0, **more):
        """Sends a key record and waits for its answer (KA, or KZ for KZ)."""
        self.send(type_, fields, **more)
        answer = self.next(timeout)
        expected = "KZ" if type_ == "KZ" else "KA"
        assert answer.type == expected, f"expected {expected} for {type_}, got {answer}"
        return answer


def connect(port, host="127.0.0.1", timeout=10.0):
    """The PMS connects to a key system in the server role (retrying while it starts)."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return Link(socket.create_connection((host, port), timeout=2.0))
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


class Listener:
    """The PMS's interface port, for a key system in the client role."""

    def __init__(self, host="127.0.0.1"):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]

    def accept(self, timeout=20.0):
        self.sock.settimeout(timeout)
        conn, _ = self.sock.accept()
        return Link(conn)

    def close(self):
        self.sock.close()


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
