"""The FIAS interface of `kelbra serve` end to end: the PMS simulator (pms.py)
plays the PMS in both roles over real loopback sockets against the emulated
encoder, checks every KA/KZ field and that the card on the encoder is the one
each request asked for, and reads the journal back.

  fias_e2e_test.py --kelbra PATH [--windows] [unittest options]

--windows: PATH is kelbra.exe, run under Wine (the core of the suite).
"""

import argparse
import datetime
import json
import os
import socket
import sqlite3
import sys
import time
import unittest

try:
    import resource
except ImportError:  # Windows
    resource = None

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))
import pms  # noqa: E402
from service_harness import Service  # noqa: E402

KELBRA = ""
WINDOWS = False
# Read before the classes are made (skipIf): the flag as given on the command line.
WINDOWS_ARG = "--windows" in sys.argv

ROOMS = [("0305", "0102-0304"), ("0306", "0102-0305")]
ENCODER = "d12c"  # the kind of the workstation's encoder
WORKSTATION = "FRONT1"  # an encoder of the service and a workstation of the desk


def yymmdd(d):
    return d.strftime("%y%m%d")


def card_time(text):
    """'2026-12-24 11:00' or '2026-12-24T11:00' as a datetime."""
    return datetime.datetime.strptime(text.replace("T", " ")[:16], "%Y-%m-%d %H:%M")


class Desk:
    """kelbra serve with a [fias] section, its rooms and the emulated encoder."""

    def __init__(self, fias, card_wait_seconds=0):
        self.fias_port = pms.free_port() if "port" not in fias else fias["port"]
        section = dict({"role": "server", "port": self.fias_port, "alive_seconds": 2, "silence_seconds": 6,
                        "busy_wait_seconds": 2}, **fias)
        self.service = Service(KELBRA, windows=WINDOWS)
        self.database = os.path.join(self.service.dir, "journal.db")
        lines = ["[service.encoders]", f'{WORKSTATION} = "{ENCODER}"', "",
                 "[hotel]", "site = 3413624", 'check_out = "11:00"', "",
                 "[desk]", f"card_wait_seconds = {card_wait_seconds}", "", "[journal]",
                 f"path = '{self.service.path(self.database)}'", "", "[workstations]", f'{WORKSTATION} = "{ENCODER}"', "",
                 "[fias]"]
        for key, value in section.items():
            if isinstance(value, bool):
                value = "true" if value else "false"
            elif isinstance(value, str):
                value = f'"{value}"'
            lines.append(f"{key} = {value}")
        with open(self.service.config, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.token = self.service.add_token("fias-test")

    def start(self):
        self.service.start()
        status, _, about = self.service.request("GET", "/v1/service", token=self.token)
        assert status == 200, about
        self.rooms = bool(about.get("desk"))
        if self.rooms:
            csv = "room,lock\n" + "".join(f"{room},{lock}\n" for room, lock in ROOMS)
            status, _, imported = self.service.request("PUT", "/v1/rooms", {"csv": csv}, token=self.token)
            assert status == 200, imported
        return self

    def need_rooms(self, test):
        if not self.rooms:
            test.skipTest("this kelbra serve runs without the desk layer, so it makes no room keys")

    def close(self):
        self.service.close()

    def card(self):
        """The card on the emulated encoder, decoded: {"kind", "lock", "begin", "end"}."""
        state = self.service.emulator_state(self.token, WORKSTATION)
        image = state["card"]["image"]
        status, _, decoded = self.service.request("POST", "/v1/cards/decode", {"data": image}, token=self.token)
        assert status == 200, decoded
        fields = {k: v["value"] for k, v in decoded["fields"].items()}
        return dict(fields, kind=decoded["kind"], image=image)

    def journal(self, actor, count):
        """The desk journal's first count entries a front end made, (operation, room, status, reference,
        answer), once all of them are complete: the answer goes out first and is journalled right after."""
        deadline = time.monotonic() + 10
        while True:
            with sqlite3.connect(self.database, timeout=30) as db:
                rows = db.execute("SELECT operation, room, status, reference, answer FROM entries WHERE actor = ? "
                                  "ORDER BY id LIMIT ?", (actor, count)).fetchall()
            settled = len(rows) == count and all(r[2] != "pending" and r[4] for r in rows)
            if settled or time.monotonic() > deadline:
                return rows
            time.sleep(0.05)

    def log(self):
        return self.service.log_text()


def key_request(room, reservation, departure, kind="N", **more):
    fields = {"WS": "FRONT1", "RN": room, "KT": kind, "K#": "1", "GD": yymmdd(departure), "DT": "11:00",
              "G#": reservation, "GN": "Miller"}
    fields.update(more)
    return fields


class ServerRole(unittest.TestCase):
    """The PMS connects to the service."""

    @classmethod
    def setUpClass(cls):
        cls.desk = Desk({"role": "server"}).start()
        cls.link = pms.connect(cls.desk.fias_port)
        cls.ld, cls.lr = cls.link.handshake()

    @classmethod
    def tearDownClass(cls):
        cls.link.close()
        cls.desk.close()

    def check_ka(self, ka, reservation, status):
        self.assertEqual(ka.type, "KA")
        self.assertEqual(ka["WS"], "FRONT1")
        self.assertEqual(ka["KC"], "FRONT1")
        self.assertEqual(ka["G#"], reservation)
        self.assertEqual(ka["AS"], status, ka)
        self.assertTrue(0 < len(ka["CT"]) <= 40, ka)
        self.assertEqual(ka["DA"], time.strftime("%y%m%d"))
        self.assertEqual(len(ka["TI"]), 6)

    def test_1_handshake_lists_every_key_record(self):
        self.assertEqual(set(self.lr), {"KR", "KD", "KM", "KZ", "KA"})
        self.assertIn("RN", self.lr["KR"])
        self.assertTrue(self.ld["V#"])

    def test_2_keys_cards_and_journal(self):
        self.desk.need_rooms(self)
        today = datetime.date.today()
        departure = today + datetime.timedelta(days=2)
        before = datetime.datetime.now().replace(second=0, microsecond=0)

        # A new key for a known room: the card opens 0305 from now to the departure at 11:00.
        ka = self.link.request("KR", key_request("0305", "R100", departure))
        self.check_ka(ka, "R100", "OK")
        card = self.desk.card()
        self.assertEqual(card["kind"], "guest")
        self.assertEqual(card["lock"], "0102-0304")
        self.assertEqual(card_time(card["end"]), datetime.datetime.combine(departure, datetime.time(11, 0)))
        begin = card_time(card["begin"])
        self.assertLessEqual(abs((begin - before).total_seconds()), 120)
        first = card

        # A duplicate: the same lock, begin and end.
        ka = self.link.request("KR", key_request("0305", "R100", departure, kind="D"))
        self.check_ka(ka, "R100", "OK")
        card = self.desk.card()
        self.assertEqual((card["lock"], card["begin"], card["end"]), (first["lock"], first["begin"], first["end"]))

        # Unknown rooms: NG, nothing written.
        ka = self.link.request("KR", key_request("0399", "R101", departure))
        self.check_ka(ka, "R101", "NG")
        self.assertIn("0399", ka["CT"])
        ka = self.link.request("KR", key_request("0399", "R101", departure, kind="D"))
        self.check_ka(ka, "R101", "NG")
        self.assertEqual(self.desk.card()["image"], card["image"])

        # Refused at once: a past departure, SI rooms.
        ka = self.link.request("KR", key_request("0305", "R102", today - datetime.timedelta(days=1)))
        self.check_ka(ka, "R102", "DN")
        ka = self.link.request("KR", key_request("0305", "R103", departure, SI="0306"))
        self.check_ka(ka, "R103", "DN")
        self.assertIn("SI", ka["CT"])
        self.assertEqual(self.desk.card()["image"], card["image"])

        # KM: the stay extended by three days.
        later = departure + datetime.timedelta(days=3)
        ka = self.link.request("KM", {"WS": "FRONT1", "RN": "0305", "GD": yymmdd(later), "DT": "10:00",
                                      "G#": "R100"})
        self.check_ka(ka, "R100", "OK")
        card = self.desk.card()
        self.assertEqual(card["lock"], "0102-0304")
        self.assertEqual(card_time(card["end"]), datetime.datetime.combine(later, datetime.time(10, 0)))

        # KZ: the card on the encoder, with the reservation and guest it was made for
        # (the KM sent no GN: the extension keeps the KR's).
        kz = self.link.request("KZ", {"WS": "FRONT1"})
        self.assertEqual(kz["AS"], "OK", kz)
        self.assertEqual(kz["WS"], "FRONT1")
        self.assertEqual(kz["RN"], "0305")
        self.assertEqual(kz["GD"], yymmdd(later))
        self.assertEqual(kz["DT"], "10:00")
        self.assertEqual(kz["G#"], "R100")
        self.assertEqual(kz["GN"], "Miller")
        self.assertTrue(0 < len(kz["CT"]) <= 40)
        # The name is personal data: in the desk's journal only, not in the job journal or the log.
        status, _, jobs = self.desk.service.request("GET", "/v1/journal", token=self.desk.token)
        self.assertEqual(status, 200, jobs)
        self.assertNotIn("Miller", json.dumps(jobs))
        self.assertNotIn("Miller", self.desk.log())

        # KD: nothing written (the default), answered OK.
        ka = self.link.request("KD", {"WS": "FRONT1", "RN": "0305", "G#": "R100"})
        self.check_ka(ka, "R100", "OK")
        self.assertEqual(self.desk.card()["image"], card["image"])

        # Every request is in the journal with its reservation and the answer sent.
        expected = [("key-new", "0305", "done", "R100", "OK"), ("key-duplicate", "0305", "done", "R100", "OK"),
                    ("key-new", "0399", "failed", "R101", "NG"), ("key-duplicate", "0399", "failed", "R101", "NG"),
                    ("key-new", "0305", "failed", "R102", "DN"), ("key-new", "0305", "failed", "R103", "DN"),
                    ("key-extend", "0305", "done", "R100", "OK"), ("read", "", "done", "", "OK"),
                    ("key-delete", "0305", "done", "R100", "OK")]
        # A refusal is journalled on its own thread after its answer, so it may follow a later request's entry.
        got = sorted(self.desk.journal("fias", len(expected)))
        expected.sort()
        self.assertEqual([g[:4] for g in got], [e[:4] for e in expected], got)
        for (*_, answer), (*_, status) in zip(got, expected):
            self.assertTrue(answer.startswith("K") and f"|AS{status}|" in answer, answer)

    def test_3_framing_faults_leave_the_link_up(self):
        self.link.send_bytes(b"\r\nnoise" + b"\x02KR|RN0305|X|\x03" + b"\x02KR|GN" + b"x" * 3000 + b"|\x03")
        self.link.send_bytes(b"\x02KZ|WSFRO")  # the rest comes in the next read
        time.sleep(0.2)
        self.link.send_bytes(b"NT1|ZZunknown|\x03")
        kz = self.link.next(30)
        self.assertEqual(kz.type, "KZ")
        self.assertEqual(kz["WS"], "FRONT1")
        log = self.desk.log()
        self.assertIn("discarded 7 bytes outside a record", log)
        self.assertIn("malformed field", log)
        self.assertIn("longer than 2048 bytes", log)

    def test_4_ls_in_mid_session_restarts_the_handshake(self):
        _, described = self.link.handshake()
        self.assertIn("KR", described)
        kz = self.link.request("KZ", {"WS": "FRONT1"})
        self.assertEqual(kz["WS"], "FRONT1")

    def test_5_resync_and_alive_checks(self):
        self.link.send("DR")
        self.assertEqual([self.link.next().type, self.link.next().type], ["DS", "DE"])
        # The PMS silent past alive_seconds: the service asks (LA); our LA keeps the link.
        checks = self.link.alive_checks
        deadline = time.monotonic() + 10
        while self.link.alive_checks == checks and time.monotonic() < deadline:
            try:
                self.link.next(0.5)
            except TimeoutError:
                pass
        self.assertGreater(self.link.alive_checks, checks)
        for _ in range(8):  # 8 s, past silence_seconds, with an LA every second
            self.link.send("LA")
            time.sleep(1)
        kz = self.link.request("KZ", {"WS": "FRONT1"})
        self.assertEqual(kz["WS"], "FRONT1")


    def test_6_a_card_that_failed_is_answered_with_what_to_do(self):
        # CT holds 40 characters: each answer is whole, never the desk's longer sentence cut short.
        self.desk.need_rooms(self)
        departure = datetime.date.today() + datetime.timedelta(days=1)
        cases = [("card-keeps-bytes", "Bad card on FRONT1: use another one"),
                 ("fail-next-write", "Encoder FRONT1 failed: check it, resend"),
                 ("fail-next-read", "Key not verified on FRONT1: send again"),
                 ("remove", "No card on FRONT1: place one, send again")]
        for n, (fault, text) in enumerate(cases):
            with self.subTest(fault=fault):
                place = self.desk.service.run("--encoder", ENCODER, "emulator", "place")  # a blank card
                self.assertEqual(place.returncode, 0, place.stderr)
                staged = self.desk.service.run("--encoder", ENCODER, "emulator", *(
                    ["remove"] if fault == "remove" else ["fault", fault]))
                self.assertEqual(staged.returncode, 0, staged.stderr)
                ka = self.link.request("KR", key_request("0306", f"F{n}", departure))
                self.check_ka(ka, f"F{n}", "UR")
                self.assertEqual(ka["CT"], text)
                cleared = self.desk.service.run("--encoder", ENCODER, "emulator", "fault", "none")
                self.assertEqual(cleared.returncode, 0, cleared.stderr)
        # The log keeps the desk's whole sentence for support.
        log = self.desk.log()
        self.assertIn("for FRONT1 failed: The card could not be written: ", log)
        self.assertIn("for FRONT1 failed: The card was written but could not be read back", log)


class BusyEncoder(unittest.TestCase):
    def setUp(self):
        # Long enough for a verified write under Wine on a loaded machine (the
        # back-to-back requests), well short of the 6 s download that holds the
        # encoder past it.
        self.desk = Desk({"role": "server", "busy_wait_seconds": 3}).start()
        self.link = pms.connect(self.desk.fias_port)
        self.link.handshake()

    def tearDown(self):
        self.link.close()
        self.desk.close()

    def test_back_to_back_requests_are_served_in_order(self):
        self.desk.need_rooms(self)
        departure = datetime.date.today() + datetime.timedelta(days=1)
        self.link.send("KR", key_request("0305", "B1", departure))
        self.link.send("KR", key_request("0306", "B2", departure))
        answers = [self.link.next(30), self.link.next(30)]
        self.assertEqual([(a["G#"], a["AS"]) for a in answers], [("B1", "OK"), ("B2", "OK")])
        self.assertEqual(self.desk.card()["lock"], "0102-0305")  # the second card is the last written

    def test_an_encoder_held_past_the_wait_answers_busy(self):
        # Hold the encoder: a download of 100 opening records takes 6 s.
        r = self.desk.service.run("--encoder", ENCODER, "emulator", "add-record", "--count", "100")
        self.assertEqual(r.returncode, 0, r.stderr)
        status, _, job = self.desk.service.request(
            "POST", "/v1/jobs", {"encoder": WORKSTATION, "operation": "download_records", "params": {}},
            token=self.desk.token)
        self.assertIn(status, (200, 201, 202), job)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            _, _, now = self.desk.service.request("GET", f"/v1/jobs/{job['id']}", token=self.desk.token)
            if now["state"] == "processing":
                break
            time.sleep(0.05)
        before = self.desk.card()["image"]
        if self.desk.rooms:
            ka = self.link.request("KR", key_request("0305", "B3", datetime.date.today() + datetime.timedelta(days=1)))
            self.assertEqual(ka["G#"], "B3")
        else:
            ka = self.link.request("KZ", {"WS": "FRONT1"})
        self.assertEqual(ka["AS"], "BY", ka)
        self.assertIn("busy", ka["CT"])
        self.assertEqual(self.desk.card()["image"], before)


class WaitingForTheCard(unittest.TestCase):
    """A key request finds the slot empty: the job waits card_wait_seconds for a card, and the PMS is
    answered once the card is written or the wait ends."""

    WAIT = 6

    def setUp(self):
        self.desk = Desk({"role": "server"}, card_wait_seconds=self.WAIT).start()
        self.desk.need_rooms(self)
        self.link = pms.connect(self.desk.fias_port)
        self.link.handshake()
        self.departure = datetime.date.today() + datetime.timedelta(days=1)
        self.emulator("remove")

    def tearDown(self):
        self.link.close()
        self.desk.close()

    def emulator(self, *args):
        r = self.desk.service.run("--encoder", ENCODER, "emulator", *args)
        self.assertEqual(r.returncode, 0, r.stderr)

    def waiting_job(self):
        """The key job once it waits for its card (its event published)."""
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            _, _, jobs = self.desk.service.request("GET", "/v1/jobs?state=processing", token=self.desk.token)
            if jobs.get("jobs"):
                return jobs["jobs"][0]
            time.sleep(0.05)
        raise AssertionError("no job waited for its card")

    def test_a_card_placed_after_three_seconds_is_written_and_answered(self):
        started = time.monotonic()
        self.link.send("KR", key_request("0305", "W1", self.departure))
        self.waiting_job()
        time.sleep(3)
        self.assertTrue(hears_nothing(self.link, 0.1), "answered before a card was there")
        self.emulator("place")
        ka = self.link.next(15)
        self.assertEqual((ka["G#"], ka["AS"]), ("W1", "OK"), ka)
        self.assertGreaterEqual(time.monotonic() - started, 3)
        self.assertEqual(self.desk.card()["lock"], "0102-0304")
        rows = self.desk.journal("fias", 1)
        self.assertEqual(rows[0][:4], ("key-new", "0305", "done", "W1"))

    def test_no_card_within_the_wait_is_answered_ur(self):
        started = time.monotonic()
        ka = self.link.request("KR", key_request("0305", "W2", self.departure), timeout=self.WAIT + 15)
        self.assertGreaterEqual(time.monotonic() - started, self.WAIT - 0.5)
        self.assertEqual((ka["G#"], ka["AS"]), ("W2", "UR"), ka)
        self.assertEqual(ka["CT"], f"No card placed on FRONT1 within {self.WAIT} s")
        rows = self.desk.journal("fias", 1)
        self.assertEqual(rows[0][:3], ("key-new", "0305", "failed"))

    def test_a_cancel_during_the_wait_writes_nothing(self):
        self.link.send("KR", key_request("0305", "W3", self.departure))
        job = self.waiting_job()
        # Processing, but maybe not yet waiting: until it waits, a cancel is refused 409.
        deadline = time.monotonic() + 5
        while True:
            status, _, cancelled = self.desk.service.request("DELETE", f"/v1/jobs/{job['id']}", token=self.desk.token)
            if status != 409 or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(status, 200, cancelled)
        self.assertEqual(cancelled["state"], "cancelled")
        ka = self.link.next(15)
        self.assertEqual((ka["G#"], ka["AS"]), ("W3", "UR"), ka)
        self.assertEqual(ka["CT"], "Cancelled in the key system: send again")
        self.emulator("place")
        self.assertEqual(self.desk.card()["image"], "00" * 20)
        rows = self.desk.journal("fias", 1)
        self.assertEqual(rows[0][:3], ("key-new", "0305", "failed"))


def hold_encoder(desk):
    """Keeps the workstation's encoder busy for about 6 s (a download of 100
    opening records), so that a key request waits in its queue meanwhile."""
    r = desk.service.run("--encoder", ENCODER, "emulator", "add-record", "--count", "100")
    assert r.returncode == 0, r.stderr
    status, _, job = desk.service.request(
        "POST", "/v1/jobs", {"encoder": WORKSTATION, "operation": "download_records", "params": {}},
        token=desk.token)
    assert status in (200, 201, 202), job
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        _, _, now = desk.service.request("GET", f"/v1/jobs/{job['id']}", token=desk.token)
        if now["state"] == "processing":
            return
        time.sleep(0.05)
    raise AssertionError("the download did not start")


def hears_nothing(link, seconds):
    """True when no record but alive checks came within seconds, and the link stayed open."""
    try:
        link.next(seconds)
    except TimeoutError:
        return True
    except pms.LinkClosed:
        return False
    return False


class SecondConnection(unittest.TestCase):
    """Another connection to the port while the PMS's link is live."""

    def setUp(self):
        # The link stays up through the held encoder (the PMS here answers no alive check).
        self.desk = Desk({"role": "server", "busy_wait_seconds": 30, "silence_seconds": 60}).start()
        self.link = pms.connect(self.desk.fias_port)
        self.link.handshake()
        self.others = []

    def tearDown(self):
        for link in [self.link] + self.others:
            link.close()
        self.desk.close()

    def connect(self):
        link = pms.connect(self.desk.fias_port)
        self.others.append(link)
        return link

    def test_it_hears_none_of_the_pms_answers_until_it_has_linked(self):
        hold_encoder(self.desk)
        self.link.send("KZ", WS=WORKSTATION)
        time.sleep(0.1)
        intruder = self.connect()
        # What it asks before linking is not taken.
        intruder.send("KZ", WS=WORKSTATION)
        kz = self.link.next(30)
        self.assertEqual((kz.type, kz["WS"]), ("KZ", WORKSTATION))
        self.assertTrue(hears_nothing(intruder, 1.5))
        self.assertIn("has not completed the link start", self.desk.log())
        # Once it has linked, as a PMS that restarted does, the link is its own.
        intruder.handshake()
        with self.assertRaises(pms.LinkClosed):
            self.link.next(10)
        self.assertEqual(intruder.request("KZ", {"WS": WORKSTATION})["WS"], WORKSTATION)

    def test_an_answer_whose_connection_has_gone_is_journalled_not_sent_on_another(self):
        hold_encoder(self.desk)
        self.link.send("KZ", WS=WORKSTATION)
        time.sleep(0.1)
        restarted = self.connect()
        restarted.handshake()
        with self.assertRaises(pms.LinkClosed):
            self.link.next(10)
        self.assertTrue(self.desk.service.wait_for_log("came on has gone", 30), self.desk.log())
        self.assertTrue(hears_nothing(restarted, 1.5))
        # The new link serves.
        self.assertEqual(restarted.request("KZ", {"WS": WORKSTATION})["WS"], WORKSTATION)


def cpu_seconds(pid):
    """User and system time of a process so far, from /proc."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@unittest.skipIf(WINDOWS_ARG or not sys.platform.startswith("linux"), "file limits and /proc are Linux's")
class FileLimit(unittest.TestCase):
    """Out of file descriptors, the ports stay open and nothing spins."""

    LIMIT = 64

    def setUp(self):
        self.desk = Desk({"role": "server"})
        limit = self.LIMIT
        # Soft and hard: kelbra serve raises its soft limit to the hard one.
        self.desk.service.preexec = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
        self.desk.start()
        self.held = []

    def tearDown(self):
        for s in self.held:
            s.close()
        self.desk.close()

    def open_files(self):
        return len(os.listdir(f"/proc/{self.desk.service.process.pid}/fd"))

    def test_after_emfile_a_pms_links_and_http_answers(self):
        service = self.desk.service
        # Connections the service cannot all take: each one it accepts holds a file.
        for _ in range(2 * self.LIMIT):
            self.held.append(socket.create_connection(("127.0.0.1", service.port), timeout=5))
        deadline = time.monotonic() + 20
        while self.open_files() < self.LIMIT - 1 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertGreaterEqual(self.open_files(), self.LIMIT - 1, "the service never ran out of files")
        # A PMS that connects now, while none is left, is not lost either.
        self.held.append(socket.create_connection(("127.0.0.1", self.desk.fias_port), timeout=5))
        time.sleep(0.3)
        # Waiting to accept again costs (next to) no CPU.
        before = cpu_seconds(service.process.pid)
        time.sleep(1.0)
        self.assertLess(cpu_seconds(service.process.pid) - before, 0.3, "the service spins while out of files")
        for s in self.held:
            s.close()
        self.held = []
        link = pms.connect(self.desk.fias_port)
        try:
            link.handshake()
            self.assertEqual(link.request("KZ", {"WS": WORKSTATION})["WS"], WORKSTATION)
        finally:
            link.close()
        status, _, about = service.request("GET", "/v1/service", token=self.desk.token)
        self.assertEqual(status, 200, about)
        # Said, once a minute at most.
        log = service.log_text()
        self.assertEqual(log.count("cannot accept a connection"), 1, log)
        self.assertEqual(log.count("cannot accept a PMS connection"), 1, log)


def fias_state(desk):
    status, _, about = desk.service.request("GET", "/v1/service", token=desk.token)
    assert status == 200, about
    return about["front_ends"]["fias"]


class FrontEndHealth(unittest.TestCase):
    """The link's state in /v1/service, and a [fias] port another service holds."""

    @classmethod
    def setUpClass(cls):
        cls.desk = Desk({"role": "server"}).start()

    @classmethod
    def tearDownClass(cls):
        cls.desk.close()

    def test_1_the_link_shows_down_then_up_with_since_when(self):
        before = fias_state(self.desk)
        self.assertEqual((before["up"], before["optional"], before["role"], before["link"]),
                         (True, False, "server", "down"))
        self.assertEqual(before["address"], f"127.0.0.1:{self.desk.fias_port}")
        self.assertRegex(before["since"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$")
        link = pms.connect(self.desk.fias_port)
        try:
            link.handshake()
            deadline = time.monotonic() + 10
            state = fias_state(self.desk)
            while state["link"] != "up" and time.monotonic() < deadline:
                time.sleep(0.05)
                state = fias_state(self.desk)
            self.assertEqual(state["link"], "up", state)
            self.assertGreaterEqual(state["since"], before["since"])
        finally:
            link.close()
        self.assertEqual(self.desk.service.request("GET", "/readyz")[:3:2], (200, {"status": "ready"}))

    def test_2_a_second_service_with_the_port_taken_does_not_start(self):
        second = Desk({"role": "server", "port": self.desk.fias_port})
        try:
            second.service.spawn()
            code = second.service.process.wait(60)
            log = second.service.run_log()
            self.assertEqual(code, 2, log)
            self.assertIn("front end fias did not start: fias: cannot listen on 127.0.0.1:"
                          f"{self.desk.fias_port}", log)
            self.assertIn("set optional = true in [fias]", log)
            self.assertNotIn("ready:", log)
        finally:
            second.close()

    def test_3_an_optional_interface_that_cannot_start_leaves_the_service_ready(self):
        second = Desk({"role": "server", "port": self.desk.fias_port, "optional": True}).start()
        try:
            self.assertRegex(second.log(), r"warning .*front end fias did not start: fias: cannot listen .*; running "
                                           r"without it \(\[fias\] optional = true\)")
            status, _, ready = second.service.request("GET", "/readyz")
            self.assertEqual((status, ready), (200, {"status": "ready"}))
            self.assertEqual(fias_state(second), {"up": False, "optional": True})
        finally:
            second.close()


class ClientRole(unittest.TestCase):
    """The service connects to the PMS, and reconnects when the link drops."""

    def test_connects_answers_and_reconnects(self):
        listener = pms.Listener()
        desk = Desk({"role": "client", "host": "127.0.0.1", "port": listener.port, "reconnect_max_seconds": 2})
        try:
            desk.start()
            link = listener.accept(60)
            link.handshake()
            departure = datetime.date.today() + datetime.timedelta(days=1)
            if desk.rooms:
                ka = link.request("KR", key_request("0305", "C1", departure))
                self.assertEqual(ka["AS"], "OK", ka)
            else:
                self.assertEqual(link.request("KZ", {"WS": "FRONT1"})["WS"], "FRONT1")
            link.close()  # the link is lost
            again = listener.accept(30)
            again.handshake()
            if desk.rooms:
                ka = again.request("KR", key_request("0306", "C2", departure))
                self.assertEqual(ka["AS"], "OK", ka)
                self.assertEqual(desk.card()["lock"], "0102-0305")
            else:
                self.assertEqual(again.request("KZ", {"WS": "FRONT1"})["WS"], "FRONT1")
            # LE ends the link; the service comes back.
            again.send("LE")
            third = listener.accept(30)
            third.handshake()
            for gone in (link, again, third):
                gone.close()
        finally:
            desk.close()
            listener.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--kelbra", required=True)
    parser.add_argument("--windows", action="store_true")
    args, rest = parser.parse_known_args()
    KELBRA, WINDOWS = args.kelbra, args.windows
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
