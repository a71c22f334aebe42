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
every remote workstation is answered the same at once. The guest's name the
PMS sent is in the desk's journal with its card, and in the main's.

Under Wine (--wine-desk), one desk is the Windows build's kelbra.exe serve,
installed as `cmake --install` ships it beside the emulated drivers; the
others and the main service are native. Its workstation's keys land on its
encoder with the desk's answer in the main's journal, the PMS sending again
after a lost answer gets one card, and that desk turned off is answered at once.

    hotel_test.py --kelbra build/native/tools/kelbra/kelbra
    hotel_test.py --kelbra build/native/tools/kelbra/kelbra --wine-desk front2 --install-from build/win32 --cmake cmake

Exit 0 passed, 1 failed, 77 skipped (no mosquitto; under CI a failure).
"""
from __future__ import annotations

import argparse
import datetime
import os
import secrets
import shutil
import signal
import sqlite3
import sys
import time
import traceback
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent))
sys.path.insert(0, str(HERE.parent / "fias"))

from chain import Broker, Failures, job_lines  # noqa: E402

WINE = "--wine-desk" in sys.argv
MISSING = [t for t in ("mosquitto", "mosquitto_passwd") + (("wine", "wineserver") if WINE else ()) if not shutil.which(t)]
if MISSING:
    print(f"hotel: {'FAILED' if os.environ.get('CI') == 'true' else 'SKIPPED'}, {', '.join(MISSING)} not installed")
    sys.exit(1 if os.environ.get("CI") == "true" else 77)
import pms  # noqa: E402  (the FIAS PMS simulator)
from service_harness import Service  # noqa: E402
from wine_prefix import install_kit  # noqa: E402

SITE = "hotel"
DESKS = ["front1", "front2", "front3"]
ROOMS = [("0305", "0102-0304"), ("0306", "0102-0305"), ("0307", "0102-0306")]
FORWARD_SECONDS = 20  # [mqtt] forward_seconds of the main service: a killed desk's restart fits in it
RESEND_SECONDS = 2
GUEST = "Müller"  # sent in Latin-1 on the FIAS link, journalled as UTF-8 at both ends


def private(path: Path, text: str) -> Path:
    path.write_text(text)
    path.chmod(0o600)
    return path


def mqtt_section(broker: Broker, service: Service, user: str, desk: str, key: bytes, extra: str = "") -> str:
    folder = Path(service.dir)
    keys = private(folder / "pms-keys", f"main = {key.hex()}\n")
    password = private(folder / "mqtt-password", broker.password + "\n")
    return ("\n[mqtt]\n"
            f"port = {broker.port}\n"
            f'username = "{user}"\n'
            f"password_file = '{service.path(password)}'\n"
            f'site = "{SITE}"\n'
            f'desk = "{desk}"\n'
            f"keys_file = '{service.path(keys)}'\n"
            "keepalive_seconds = 5\n"
            "reconnect_max_seconds = 1\n" + extra)


class Hotel:
    def __init__(self, kelbra: str, folder: Path, wine_desk: str | None = None, exe: str | None = None):
        self.key = secrets.token_bytes(32)
        self.broker = Broker(folder / "broker", SITE, DESKS + ["main"], [])
        # The main service is a desk of its own and, for its forwarding, a PMS client of the others.
        acl = self.broker.folder / "acl"
        acl.write_text(acl.read_text().replace(
            "user desk-main\n", f"user desk-main\ntopic write kelbra/{SITE}/+/requests/#\n"
            f"topic read kelbra/{SITE}/+/replies/main\ntopic read kelbra/{SITE}/+/status\n"))
        self.desks: dict[str, Service] = {}
        for name in DESKS:
            # A new Wine prefix takes its time to start on a small machine.
            service = (Service(exe, windows=True, config="", start_timeout=180) if name == wine_desk
                       else Service(kelbra, config=""))
            with open(service.config, "a") as f:
                f.write(mqtt_section(self.broker, service, f"desk-{name}", name, self.key))
            self.desks[name] = service
        self.fias_port = pms.free_port()
        self.main = Service(kelbra, config="")
        workstations = "".join(f'FRONT{i + 1} = {{ desk = "{d}", encoder = "d12c" }}\n' for i, d in enumerate(DESKS))
        with open(self.main.config, "a") as f:
            f.write("\n[workstations]\n" + workstations +
                    f"\n[fias]\nrole = \"server\"\nport = {self.fias_port}\nalive_seconds = 2\nsilence_seconds = 30\n"
                    "busy_wait_seconds = 30\n" +
                    mqtt_section(self.broker, self.main, "desk-main", "main", self.key,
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
            "G#": reservation, "GN": GUEST}


def guests(database: str, reference: str) -> list[str | None]:
    """The guest's names of the journal's entries for a PMS reference."""
    with sqlite3.connect(f"file:{database}?mode=ro", uri=True) as db:
        return [g for (g,) in db.execute("SELECT guest FROM entries WHERE reference = ? ORDER BY id", (reference,))]


def keys_on_their_desks(hotel: Hotel, link, failures: Failures) -> None:
    """Each workstation's key on its own desk's encoder, the desk's answer in the main's journals."""
    for i, desk in enumerate(DESKS):
        room, lock = ROOMS[i]
        ka = link.request("KR", key_request(f"FRONT{i + 1}", room, f"R{i}"), timeout=FORWARD_SECONDS + 10)
        failures.check(ka.get("AS") == "OK", f"FRONT{i + 1}: answered {ka}")
    for i, desk in enumerate(DESKS):
        failures.check(hotel.card_lock(desk) == ROOMS[i][1],
                       f"desk {desk}'s encoder holds lock {hotel.card_lock(desk)}, not {ROOMS[i][1]}")
        # The guest's name goes with the key to the desk that writes it, as for a key made there.
        failures.check(guests(hotel.desks[desk].desk_journal, f"R{i}") == [GUEST],
                       f"desk {desk}'s journal of R{i} names {guests(hotel.desks[desk].desk_journal, f'R{i}')}")
    remote = [j for j in hotel.main_jobs() if j["state"] == "done" and isinstance(j.get("result"), dict)
              and "remote" in j["result"]]
    failures.check(sorted(j["result"]["remote"]["desk"] for j in remote) == DESKS,
                   f"the main journal's remote jobs: {[j.get('result') for j in hotel.main_jobs()]}")

    with sqlite3.connect(f"file:{hotel.main.desk_journal}?mode=ro", uri=True) as db:
        rows = db.execute("SELECT workstation, reference, answer, guest FROM entries WHERE actor = 'fias' "
                          "ORDER BY id").fetchall()
    failures.check([(w, r, g) for w, r, _, g in rows] == [(f"FRONT{i + 1}", f"R{i}", GUEST) for i in range(3)]
                   and all("ASOK" in a for _, _, a, _ in rows),
                   f"the main's desk journal of the PMS's requests: {rows}")


def desk_killed_mid_job(hotel: Hotel, link, failures: Failures) -> None:
    """A desk stopped while it holds the job (its process frozen, then killed) and started again:
    the main's request, sent again, is run once when the desk is back."""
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


def answer_lost(hotel: Hotel, link, failures: Failures, desk: str):
    """The PMS's link dropped before its answer came; it sends the same request again: one card.
    The new link."""
    ws = workstation(desk)
    jobs_before = len(hotel.desk_jobs(desk))
    link.send("KR", key_request(ws, "0306", "R-lost"))
    link.close()
    link = pms.connect(hotel.fias_port)
    link.handshake()
    ka = link.request("KR", key_request(ws, "0306", "R-lost"), timeout=FORWARD_SECONDS + 10)
    failures.check(ka.get("AS") == "OK" and ka.get("G#") == "R-lost", f"{ws}, the request sent again: {ka}")
    new_jobs = [j for j in hotel.desk_jobs(desk)[jobs_before:] if j["operation"] == "room_key"]
    failures.check(len(new_jobs) == 1, f"{ws} ran {len(new_jobs)} key jobs for one request sent twice")
    log = hotel.main.run_log()
    failures.check("again while the first is under way" in log or "whose first answer was not delivered" in log,
                   "the main service did not take the request sent again for the first one")
    failures.check(hotel.card_lock(desk) == ROOMS[1][1], f"{ws}'s card is not room 0306's key")
    return link


def one_idempotency_key(hotel: Hotel, failures: Failures) -> None:
    """One idempotency key, sent twice (its answer lost): one card."""
    jobs_before = len(hotel.desk_jobs("front1"))
    body = {"encoder": "FRONT1", "operation": "room_key", "params": {"action": "new", "room": "0306", "nights": 1}}
    answers = [hotel.main.request("POST", "/v1/jobs?wait=20", body, token=hotel.tokens["main"],
                                  headers={"Idempotency-Key": "desk-clerk-4711"}) for _ in range(2)]
    failures.check(all(a[0] in (200, 201) and a[2].get("state") == "done" for a in answers),
                   f"the HTTP room key for FRONT1: {answers}")
    failures.check(answers[0][2].get("id") == answers[1][2].get("id"), "the repeat made a second job")
    new_jobs = [j for j in hotel.desk_jobs("front1")[jobs_before:] if j["operation"] == "room_key"]
    failures.check(len(new_jobs) == 1, f"FRONT1 ran {len(new_jobs)} key jobs for one idempotency key")


def desk_off(hotel: Hotel, link, failures: Failures, desk: str) -> None:
    """A desk turned off: answered UR at once (docs/chain.md)."""
    ws = workstation(desk)
    hotel.desks[desk].stop()
    time.sleep(1)
    started = time.monotonic()
    ka = link.request("KR", key_request(ws, "0305", "R-off"), timeout=FORWARD_SECONDS + 10)
    took = time.monotonic() - started
    failures.check(ka.get("AS") == "UR" and f"{ws} cannot be reached" in ka.get("CT", ""), f"{ws} off: answered {ka}")
    failures.check(took < 3, f"{ws} off: answered after {took:.1f} s")


def desk_silent(hotel: Hotel, link, failures: Failures) -> None:
    """A desk online at the broker that answers nothing: UR after forward_seconds, and the
    request it gets too late writes nothing."""
    front3 = hotel.desks["front3"]
    front3.start()
    hotel.wait_online("front3")
    front3.process.send_signal(signal.SIGSTOP)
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


def broker_down(hotel: Hotel, link, failures: Failures) -> None:
    """The hotel's broker down: answered at once."""
    hotel.broker.stop()
    time.sleep(1)
    started = time.monotonic()
    ka = link.request("KR", key_request("FRONT1", "0305", "R-nobroker"), timeout=FORWARD_SECONDS + 10)
    took = time.monotonic() - started
    failures.check(ka.get("AS") == "UR" and "FRONT1 cannot be reached" in ka.get("CT", ""),
                   f"the broker down: answered {ka}")
    failures.check(took < 3, f"the broker down: answered after {took:.1f} s")


def workstation(desk: str) -> str:
    return f"FRONT{DESKS.index(desk) + 1}"


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--kelbra", required=True, help="the native tool: the main service and the other desks")
    parser.add_argument("--wine-desk", choices=DESKS, help="the desk that runs as kelbra.exe under Wine")
    parser.add_argument("--install-from", help="the Windows build tree whose kit is installed for --wine-desk")
    parser.add_argument("--cmake", default="cmake")
    args = parser.parse_args()
    if args.wine_desk and not args.install_from:
        parser.error("--wine-desk needs --install-from")
    if not os.access(args.kelbra, os.X_OK):
        # The Wine stage builds the native tool first (tests/abi/run.sh); run alone, it may be missing.
        print(f"hotel: FAILED, the native tool {args.kelbra} is not built: cmake --build --preset native")
        return 1
    failures = Failures(shown=None)
    folder = Path(os.environ.get("TMPDIR", "/tmp")) / f"kelbra-hotel-{os.getpid()}"
    folder.mkdir(parents=True)
    exe = install_kit(args.cmake, args.install_from, folder / "kit") if args.wine_desk else None
    hotel = Hotel(os.path.abspath(args.kelbra), folder, args.wine_desk, exe)
    try:
        hotel.start()
        link = pms.connect(hotel.fias_port)
        link.handshake()
        if args.wine_desk:
            # kelbra.exe names its configuration by the Z: path it was given.
            failures.check("configuration: Z:\\" in hotel.desks[args.wine_desk].run_log(),
                           f"desk {args.wine_desk} is not the Windows build under Wine")
        keys_on_their_desks(hotel, link, failures)
        if args.wine_desk:
            # What a desk under Wine must show; the rest is the same code natively.
            link = answer_lost(hotel, link, failures, args.wine_desk)
            desk_off(hotel, link, failures, args.wine_desk)
        else:
            desk_killed_mid_job(hotel, link, failures)
            link = answer_lost(hotel, link, failures, "front2")
            one_idempotency_key(hotel, failures)
            desk_off(hotel, link, failures, "front3")
            desk_silent(hotel, link, failures)
            broker_down(hotel, link, failures)
        link.close()
    except Exception as e:  # a hung or missing piece: a failure, with the logs
        traceback.print_exc()
        failures.check(False, f"{type(e).__name__}: {e}")
    finally:
        if failures.items:
            print("the main service's log, its end:\n" + hotel.main.log_text()[-4000:])
            if args.wine_desk:
                print(f"desk {args.wine_desk}'s log (Wine), its end:\n" + hotel.desks[args.wine_desk].log_text()[-3000:])
        hotel.close()
    if failures.items:
        print(f"hotel: {len(failures.items)} failures")
        return 1
    shutil.rmtree(folder, ignore_errors=True)  # kept after a failure, for the broker's log
    print("hotel: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
