#!/usr/bin/env python3
"""How a desk connects: MQTT over TLS against a Mosquitto broker on loopback
with a TLS listener, its certificates made here with openssl (a CA, a server
certificate for 127.0.0.1 and localhost, and a second CA that signed
nothing the broker shows).

- a desk trusting the broker's CA (tls_ca) serves a signed request: one card;
- a desk trusting the other CA is refused by the handshake and says so in
  its log, naming tls_ca; it never comes online;
- a desk whose max_lifetime_seconds outlasts [service] key_hours refuses to
  start (exit status 2), naming both settings.

    tls_test.py --kelbra PATH

Exit 0 passed, 1 failed, 77 skipped (no mosquitto, openssl or paho; under CI a failure).
"""
from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent))

from chain import Broker, Desk, require  # noqa: E402

require("mqtt tls", ["mosquitto", "mosquitto_passwd", "openssl"])
from pms import Pms  # noqa: E402
from stay import stay  # noqa: E402

SITE = "berlin"


def openssl(*args: str, cwd: Path) -> None:
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_ca(folder: Path, name: str) -> tuple[Path, Path]:
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", f"{name}.key", "-out", f"{name}.pem", "-days", "2", "-subj", f"/CN=Kelbra test {name}",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            cwd=folder)
    return folder / f"{name}.pem", folder / f"{name}.key"


def make_server_cert(folder: Path, ca: Path, ca_key: Path) -> tuple[Path, Path]:
    (folder / "server.ext").write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                                       "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "server.key",
            "-out", "server.csr", "-subj", "/CN=localhost", cwd=folder)
    openssl("x509", "-req", "-in", "server.csr", "-CA", str(ca), "-CAkey", str(ca_key), "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "server.ext", cwd=folder)
    return folder / "server.pem", folder / "server.key"


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--kelbra", required=True, type=Path)
    args = ap.parse_args()
    work = Path(tempfile.mkdtemp(prefix="kelbra-mqtt-tls-"))
    failures: list[str] = []

    def check(ok: bool, what: str) -> None:
        if not ok:
            failures.append(what)
            print("FAIL:", what)

    certs = work / "certs"
    certs.mkdir()
    ca, ca_key = make_ca(certs, "ca")
    other_ca, _ = make_ca(certs, "other-ca")
    server_cert, server_key = make_server_cert(certs, ca, ca_key)

    key = os.urandom(32)
    broker = Broker(work / "broker", SITE, ["tls1", "wrong1", "long1", "list1", "refused1"], ["pms"],
                    tls={"cafile": ca, "certfile": server_cert, "keyfile": server_key})
    pms = Pms("127.0.0.1", broker.port, "pms", key, username="pms", password=broker.password, tls_ca=str(ca))
    desks = {
        "tls1": Desk(args.kelbra, work / "tls1", broker, SITE, "tls1", {"pms": key}, mqtt_extra=f'tls_ca = "{ca}"\n'),
        "wrong1": Desk(args.kelbra, work / "wrong1", broker, SITE, "wrong1", {"pms": key},
                       mqtt_extra=f'tls_ca = "{other_ca}"\n'),
        "long1": Desk(args.kelbra, work / "long1", broker, SITE, "long1", {"pms": key},
                      mqtt_extra=f'tls_ca = "{ca}"\nmax_lifetime_seconds = 90000\n'),
        # Two names of the same listener; the certificate holds the second alone ("127.1" is 127.0.0.1 to the
        # resolver, but no name the certificate holds): each broker's own name is checked.
        "list1": Desk(args.kelbra, work / "list1", broker, SITE, "list1", {"pms": key},
                      hosts=[f"127.1:{broker.port}", f"127.0.0.1:{broker.port}"], mqtt_extra=f'tls_ca = "{ca}"\n'),
        "refused1": Desk(args.kelbra, work / "refused1", broker, SITE, "refused1", {"pms": key},
                         mqtt_extra=f'tls_ca = "{ca}"\n'),
    }
    (work / "refused1" / "mqtt-password").write_text("not-the-password\n")
    try:
        broker.start()
        pms.start()
        for d in desks.values():
            d.start()

        # The round trip over TLS: online, a signed request, one card, a signed reply.
        status = pms.wait_status(SITE, "tls1", "online", 30)
        print(f"mqtt tls: desk online over TLS: {status}")
        begin, end = stay(2)
        params = {"card": {"kind": "guest", "site": 3413624, "card_no": 7, "lock": "0107-0301",
                           "begin": begin, "end": end}}
        rid = pms.request(SITE, "tls1", "card:issue", params, request_id="tls-1")
        reply = pms.wait(rid, 30)
        check(reply.signed_ok, f"the reply's signature does not verify: {reply.body}")
        check(reply.body.get("status") == "done", f"the request over TLS was not done: {reply.body}")
        image = reply.body.get("job", {}).get("result", {}).get("card", {}).get("image")
        check(image is not None and desks["tls1"].emulator_card() == image,
              "the card the reply names is not on the desk's encoder")

        # The other CA: the handshake fails and the log says what to check.
        line = desks["wrong1"].wait_log(["mqtt:", "TLS", "tls_ca"], 20)
        check(line is not None, "a desk trusting the wrong CA logged no TLS failure naming tls_ca")
        if line:
            print(f"mqtt tls: wrong CA: {line}")
            check("certificate verify failed" in line, f"the failure does not say the certificate failed: {line}")
        check(pms.statuses.get((SITE, "wrong1"), {}).get("state") != "online",
              "a desk trusting the wrong CA came online")
        check(desks["wrong1"].proc.poll() is None, "the service itself ended; only its MQTT front end may fail")

        # Of a list, the broker whose certificate does not hold its name is refused, and the next one taken.
        status = pms.wait_status(SITE, "list1", "online", 30)
        check(status.get("broker") == f"127.0.0.1:{broker.port}", f"list1 is on another broker: {status}")
        line = desks["list1"].wait_log(["mqtt:", "TLS", f"127.1:{broker.port}", "failed"], 5)
        check(line is not None, "the broker whose certificate does not hold its name was not refused by the handshake")
        if line:
            print(f"mqtt tls: list of brokers: {line}")

        # A CONNECT the broker refuses: logged in the broker's words, with what to check.
        line = desks["refused1"].wait_log(["mqtt:", "refused the connection", "Connection Refused",
                                           "[mqtt]"], 20)
        check(line is not None, "a refused CONNECT was not logged with the broker's reason")
        if line:
            print(f"mqtt tls: refused: {line}")

        # A lifetime the service's key window does not cover: the service refuses to start, both settings named.
        try:
            status = desks["long1"].proc.wait(20)
        except subprocess.TimeoutExpired:
            status = None
        check(status == 2, f"a desk with max_lifetime_seconds past key_hours did not refuse to start: {status}")
        line = desks["long1"].wait_log(["kelbra: ", "kelbra.toml: [mqtt] max_lifetime_seconds (90000)",
                                         "[service] key_hours = 24", "second card"], 1)
        check(line is not None, "the refusal does not name both settings and why")
        check(desks["long1"].wait_log(["listening on"], 1) is None, "the refused desk listened before it stopped")

        for name, d in desks.items():
            if name != "long1":
                check(d.stop() == 0, f"desk {name} did not stop cleanly")
    except Exception as e:  # a hung or missing piece: a failure, with the logs
        check(False, f"{type(e).__name__}: {e}")
    finally:
        try:
            pms.stop()
        except Exception:
            pass
        for d in desks.values():
            d.kill()
        broker.stop()
        if failures:
            for name in desks:
                log = work / name / "serve.log"
                if log.exists():
                    print(f"--- {name}/serve.log\n" + log.read_text(errors="replace")[-2000:])
            log = work / "broker" / "mosquitto.log"
            if log.exists():
                print("--- mosquitto.log\n" + log.read_text(errors="replace")[-2000:])
        shutil.rmtree(work, ignore_errors=True)
    print(f"mqtt tls: {'FAILED' if failures else 'passed'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
