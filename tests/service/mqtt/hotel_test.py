#!/usr/bin/env python3
"""A hotel on one machine: one main key service holding the PMS's FIAS link,
three desk services (FRONT1 to FRONT3), each with its own emulated encoders,
and the hotel's Mosquitto broker between them. The main service forwards
each workstation's jobs to its desk.

Checks: keys for FRONT1 to FRONT3 land on their own desk's encoder and are in
the main's journals with the desk's answer; a desk frozen while it holds a job,
killed and started again writes that key once (the main's requests sent again
are answered from the first job); the PMS sending a request again after its
link dropped before the answer gets the first answer, one card; a request sent
twice with one idempotency key writes one card; a desk that is off or silent
is answered UR "Workstation FRONT3 cannot be reached" within the documented
time, and a request it gets too late writes nothing; with the broker down,
every remote workstation is answered the same at once.

    hotel_test.py --kelbra build/native/tools/kelbra/kelbra

Exit 0 passed, 1 failed, 77 skipped (no mosquitto; under CI a failure).
"""
from __future__ import annotations

import argparse
import datetime
import json
import os
import secrets
import shutil
import signal
import sqlite3
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent))
sys.path.insert(0, str(HERE.parent / "fias"))

from chain import Broker, Failures, job_lines  # noqa: E402

MISSING = [t for t in ("mosquitto", "mosquitto_passwd") if not shutil.which(t)]
if MISSING:
    print(f"hotel: {'FAILED' if os.environ.get('CI') == 'true' else 'SKIPPED'}, {', '.join(MISSING)} not installed")
    sys.exit(1 if os.environ.get("CI") == "true" else 77)
import pms  # noqa: E402  (the FIAS PMS simulator)
from service_harness import Service  # noqa: E402

SITE = "hotel"
DESKS = ["front1", "front2", "front3"]
ROOMS = [("0305", "0102-0304"), ("0306", "0102-0305"), ("0307", "0102-0306")]
FORWARD_SECONDS = 20  # [mqtt] forward_seconds of the main service: a killed desk's restart fits in it
RESEND_SECONDS = 2


def private(path: Path, text: str) -> Path:
    path.write_text(text)
    path.chmod(0o600)
    return path


def mqtt_section(broker: Broker, folder: Path, user: str, desk: str, key: bytes, extra: str = "") -> str:
    keys = private(folder / "pms-keys", f"main = {key.hex()}\n")
    password = private(folder / "mqtt-password", broker.password + "\n")
    return ("\n[mqtt]\n"
            f"port = {broker.port}\n"
            f'username = "{user}"\n'
            f"password_file = '{password}'\n"
            f'site = "{SITE}"\n'
            f'desk = "{desk}"\n'
            f"keys_file = '{keys}'\n"
            "keepalive_seconds = 5\n"
            "reconnect_max_seconds = 1\n" + extra)


class Hotel:
    def __init__(self, kelbra: str, folder: Path):
        self.key = secrets.token_bytes(32)
        self.broker = Broker(folder / "broker", SITE, DESKS + ["main"], [])
        # The main service is a desk of its own and, for its forwarding, a PMS client of the others.
        acl = self.broker.folder / "acl"
        acl.write_text(acl.read_text().replace(
            "user desk-main\n", f"user desk-main\ntopic write kelbra/{SITE}/+/requests/#\n"
            f"topic read kelbra/{SITE}/+/replies/main\ntopic read kelbra/{SITE}/+/status\n"))
        self.desks: dict[str, Service] = {}
        for name in DESKS:
            service = Service(kelbra, config="")
            with open(service.config, "a") as f:
                f.write(mqtt_section(self.broker, Path(service.dir), f"desk-{name}", name, self.key))
            self.desks[name] = service
        self.fias_port = pms.free_port()
        self.main = Service(kelbra, config="")
        workstations = "".join(f'FRONT{i + 1} = {{ desk = "{d}", encoder = "d12c" }}\n' for i, d in enumerate(DESKS))
        with open(self.main.config, "a") as f:
            f.write("\n[workstations]\n" + workstations +
                    f"\n[fias]\nrole = \"server\"\nport = {self.fias_port}\nalive_seconds = 2\nsilence_seconds = 30\n"
                    "busy_wait_seconds = 30\n" +
                    mqtt_section(self.broker, Path(self.main.dir), "desk-main", "main", self.key,
                                 f'forward_as = "main"\nforward_seconds = {FORWARD_SECONDS}\n'
                                 f"resend_seconds = {RESEND_SECONDS}\n"))
        self.tokens: dict[str, str] = {}

    def start(self) -> None:
        self.broker.start()
        csv = "room,lock\n" + "".join(f"{room},{lock}\n" for room, lock in ROOMS)
        for name, service in list(self.desks.items()) + [("main", self.main)]:
            self.tokens[name] = service.add_token("hotel-test")
            service.start()
            status, _, body = service.request("PUT", "/v1/rooms", {"csv": csv}, token=self.tokens[name])
            assert status == 200, body
        for name in DESKS:
            self.wait_online(name)

    def wait_online(self, desk: str, timeout: float = 20) -> None:
        """Until the desk's service says it is online (its own /v1/service shows the MQTT front end's state)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if "mqtt: connected" in self.desks[desk].run_log() or "connected to" in self.desks[desk].run_log():
                time.sleep(0.5)  # the retained status reaches the main service
                return
            time.sleep(0.1)
        raise RuntimeError(f"desk {desk} did not connect to the broker:\n" + self.desks[desk].log_text())

    def card_lock(self, desk: str) -> str | None:
        """The lock of the guest card on the desk's emulated D12C encoder; None when it holds none."""
        state = self.desks[desk].emulator_state(self.tokens[desk], "d12c")
        card = state.get("card") if isinstance(state, dict) else None
        if not card:
            return None
        status, _, decoded = self.main.request("POST", "/v1/cards/decode", {"data": card["image"]},
                                               token=self.tokens["main"])
        return decoded["fields"].get("lock", {}).get("value") if status == 200 else None

    def desk_jobs(self, desk: str) -> list[dict]:
        """The desk's finished jobs, one per job (the journal's last line of each)."""
        jobs: dict[int, dict] = {}
        for line in job_lines(Path(self.desks[desk].desk_journal)):
            jobs[line["job"]["id"]] = line["job"]
        return [j for j in jobs.values() if j["state"] in ("done", "error", "interrupted")]

    def main_jobs(self) -> list[dict]:
        jobs: dict[int, dict] = {}
        for line in job_lines(Path(self.main.desk_journal)):
            jobs[line["job"]["id"]] = line["job"]
        return list(jobs.values())

    def close(self) -> None:
        for service in [self.main] + list(self.desks.values()):
            try:
                service.close()
            except Exception as e:  # noqa: BLE001  (the others are stopped all the same)
                print("stopping a service:", e)
        self.broker.stop()


def key_request(ws: str, room: str, reservation: str) -> dict:
    departure = datetime.date.today() + datetime.timedelta(days=2)
    return {"WS": ws, "RN": room, "KT": "N", "K#": "1", "GD": departure.strftime("%y%m%d"), "DT": "11:00",
            "G#": reservation, "GN": "Miller"}


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--kelbra", required=True)
    args = parser.parse_args()
    failures = Failures(shown=None)
    folder = Path(os.environ.get("TMPDIR", "/tmp")) / f"kelbra-hotel-{os.getpid()}"
    folder.mkdir(parents=True)
    hotel = Hotel(os.path.abspath(args.kelbra), folder)
    try:
        hotel.start()
        link = pms.connect(hotel.fias_port)
        link.handshake()

        # 1. Each workstation's key on its own desk's encoder.
        for i, desk in enumerate(DESKS):
            room, lock = ROOMS[i]
            ka = link.request("KR", key_request(f"FRONT{i + 1}", room, f"R{i}"), timeout=FORWARD_SECONDS + 10)
            failures.check(ka.get("AS") == "OK", f"FRONT{i + 1}: answered {ka}")
        for i, desk in enumerate(DESKS):
            failures.check(hotel.card_lock(desk) == ROOMS[i][1],
                           f"desk {desk}'s encoder holds lock {hotel.card_lock(desk)}, not {ROOMS[i][1]}")
        remote = [j for j in hotel.main_jobs() if j["state"] == "done" and isinstance(j.get("result"), dict)
                  and "remote" in j["result"]]
        failures.check(sorted(j["result"]["remote"]["desk"] for j in remote) == DESKS,
                       f"the main journal's remote jobs: {[j.get('result') for j in hotel.main_jobs()]}")

        with sqlite3.connect(f"file:{hotel.main.desk_journal}?mode=ro", uri=True) as db:
            rows = db.execute("SELECT workstation, reference, answer FROM entries WHERE actor = 'fias' "
                              "ORDER BY id").fetchall()
        failures.check([(w, r) for w, r, _ in rows] == [(f"FRONT{i + 1}", f"R{i}") for i in range(3)]
                       and all("ASOK" in a for _, _, a in rows),
                       f"the main's desk journal of the PMS's requests: {rows}")

        # 2. A desk stopped while it holds the job (its process frozen, then killed) and started again:
        #    the main's request, sent again, is run once when the desk is back.
        front2 = hotel.desks["front2"]
        jobs_before = len(hotel.desk_jobs("front2"))
        front2.process.send_signal(signal.SIGSTOP)
        link.send("KR", key_request("FRONT2", "0307", "R-killed"))
        time.sleep(RESEND_SECONDS + 1)  # the request and one resend wait at the frozen desk
        front2.process.send_signal(signal.SIGKILL)
        front2.process.wait(10)
        front2.start()
        ka = link.next(timeout=FORWARD_SECONDS + 10)
        failures.check(ka.type == "KA" and ka.get("AS") == "OK", f"FRONT2 after its restart: answered {ka}")
        new_jobs = hotel.desk_jobs("front2")[jobs_before:]
        room_keys = [j for j in new_jobs if j["operation"] == "room_key" and j["state"] == "done"]
        failures.check(len(room_keys) == 1, f"FRONT2 ran {len(room_keys)} key jobs for one request: {new_jobs}")
        failures.check(hotel.card_lock("front2") == ROOMS[2][1], "FRONT2's card is not room 0307's key")

        # 3. The PMS's link dropped before its answer came; it sends the same request again: one card.
        jobs_before = len(hotel.desk_jobs("front2"))
        link.send("KR", key_request("FRONT2", "0306", "R-lost"))
        link.close()
        link = pms.connect(hotel.fias_port)
        link.handshake()
        ka = link.request("KR", key_request("FRONT2", "0306", "R-lost"), timeout=FORWARD_SECONDS + 10)
        failures.check(ka.get("AS") == "OK" and ka.get("G#") == "R-lost", f"FRONT2, the request sent again: {ka}")
        new_jobs = [j for j in hotel.desk_jobs("front2")[jobs_before:] if j["operation"] == "room_key"]
        failures.check(len(new_jobs) == 1, f"FRONT2 ran {len(new_jobs)} key jobs for one request sent twice")
        log = hotel.main.run_log()
        failures.check("again while the first is under way" in log or "whose first answer was not delivered" in log,
                       "the main service did not take the request sent again for the first one")
        failures.check(hotel.card_lock("front2") == ROOMS[1][1], "FRONT2's card is not room 0306's key")

        # 4. One idempotency key, sent twice (its answer lost): one card.
        jobs_before = len(hotel.desk_jobs("front1"))
        body = {"encoder": "FRONT1", "operation": "room_key", "params": {"action": "new", "room": "0306", "nights": 1}}
        answers = [hotel.main.request("POST", "/v1/jobs?wait=20", body, token=hotel.tokens["main"],
                                      headers={"Idempotency-Key": "desk-clerk-4711"}) for _ in range(2)]
        failures.check(all(a[0] in (200, 201) and a[2].get("state") == "done" for a in answers),
                       f"the HTTP room key for FRONT1: {answers}")
        failures.check(answers[0][2].get("id") == answers[1][2].get("id"), "the repeat made a second job")
        new_jobs = [j for j in hotel.desk_jobs("front1")[jobs_before:] if j["operation"] == "room_key"]
        failures.check(len(new_jobs) == 1, f"FRONT1 ran {len(new_jobs)} key jobs for one idempotency key")

        # 5. A desk turned off, or silent: answered UR within the documented time.
        front3 = hotel.desks["front3"]
        front3.stop()
        time.sleep(1)
        started = time.monotonic()
        ka = link.request("KR", key_request("FRONT3", "0305", "R-off"), timeout=FORWARD_SECONDS + 10)
        took = time.monotonic() - started
        failures.check(ka.get("AS") == "UR" and "FRONT3 cannot be reached" in ka.get("CT", ""),
                       f"FRONT3 off: answered {ka}")
        failures.check(took < 3, f"FRONT3 off: answered after {took:.1f} s")

        front3.start()
        hotel.wait_online("front3")
        front3.process.send_signal(signal.SIGSTOP)  # online at the broker, but it answers nothing
        started = time.monotonic()
        ka = link.request("KR", key_request("FRONT3", "0305", "R-silent"), timeout=FORWARD_SECONDS + 10)
        took = time.monotonic() - started
        failures.check(ka.get("AS") == "UR" and "FRONT3 cannot be reached" in ka.get("CT", ""),
                       f"FRONT3 silent: answered {ka}")
        failures.check(FORWARD_SECONDS - 1 <= took < FORWARD_SECONDS + 3, f"FRONT3 silent: answered after {took:.1f} s")
        jobs_before = len(hotel.desk_jobs("front3"))
        front3.process.send_signal(signal.SIGCONT)
        # The request it was sent meanwhile has expired: the desk runs nothing for it.
        time.sleep(3)
        late = [j for j in hotel.desk_jobs("front3")[jobs_before:] if j["operation"] == "room_key" and j["state"] == "done"]
        failures.check(not late, f"FRONT3 wrote a card after it was answered unreachable: {late}")

        # 6. The hotel's broker down: answered at once.
        hotel.broker.stop()
        time.sleep(1)
        started = time.monotonic()
        ka = link.request("KR", key_request("FRONT1", "0305", "R-nobroker"), timeout=FORWARD_SECONDS + 10)
        took = time.monotonic() - started
        failures.check(ka.get("AS") == "UR" and "FRONT1 cannot be reached" in ka.get("CT", ""),
                       f"the broker down: answered {ka}")
        failures.check(took < 3, f"the broker down: answered after {took:.1f} s")
        link.close()
    finally:
        if failures.items:
            print("the main service's log, its end:\n" + hotel.main.log_text()[-4000:])
        hotel.close()
    if failures.items:
        print(f"hotel: {len(failures.items)} failures")
        return 1
    shutil.rmtree(folder, ignore_errors=True)  # kept after a failure, for the broker's log
    print("hotel: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
