"""The desk through the kelbra tool, end to end against the emulated encoder:
a configuration, rooms, room keys, the journal, refusals that write nothing,
every --json output against its schema, the tool killed mid-operation, and
two processes at once.

Usage: desk_cli_test.py <kelbra binary> <docs/json folder>
"""

import datetime
import json
import os
import random
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

import jsonschema

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "service"))
from service_harness import Service  # noqa: E402
from stay import stay  # noqa: E402

KELBRA = ""
SCHEMAS = Path()

CONFIG = """[hotel]
site = 3413624
check_out = "11:00"

[desk]
encoder = "d12c"
workstation = "FRONT1"

[journal]
path = "journal.sqlite"
"""

# The key service's sections, for config show; the password and the keys are in files.
SERVICE_SECTIONS = """
[service]
port = 8800
hosts = ["desk.hotel.lan"]

[service.encoders]
front1 = "d12c"

[fias]
role = "server"
port = 5010
peers = ["192.0.2.10"]

[mqtt]
site = "berlin"
desk = "front1"
keys_file = "pms-keys"
password_file = "mqtt-password"
username = "desk-front1"
"""
BROKER_PASSWORD = "broker-password-never-shown"
PMS_KEY = "5eb63bbbe01eeed093cb22bb8f5acdc3" * 2

ROOMS = "room,lock,building,floor\n0101,0101-0001,Main,1\n0305,0103-0005,Main,3\n1204,0112-0004,Annex,12\n"


class Desk(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = Path(self.dir.name)
        (self.path / "kelbra.toml").write_text(CONFIG)
        (self.path / "rooms.csv").write_text(ROOMS)
        self.env = dict(os.environ, KELBRA_EMULATOR_DIR=str(self.path / "emulator"),
                        KELBRA_CONFIG=str(self.path / "kelbra.toml"), XDG_DATA_HOME=str(self.path / "data"),
                        XDG_CONFIG_HOME=str(self.path / "config"), XDG_STATE_HOME=str(self.path / "xdg-state"))
        self.env.pop("KELBRA_STATE_DIR", None)  # a service of this user's would take the commands
        self.ok("emulator", "reset")
        self.ok("rooms", "import", "rooms.csv")

    def tearDown(self):
        self.dir.cleanup()

    def run_kelbra(self, *args):
        return subprocess.run([KELBRA, *args], env=self.env, cwd=self.path, capture_output=True, text=True,
                              timeout=30)

    def ok(self, *args):
        r = self.run_kelbra(*args)
        self.assertEqual(r.returncode, 0, f"kelbra {' '.join(args)}\n{r.stderr}")
        return r.stdout

    def json_of(self, *args):
        return json.loads(self.ok("--json", *args))

    def journal(self, *args):
        return self.json_of("journal", *args)["entries"]

    def slot(self):
        return self.json_of("emulator", "state")["state"]["card"]

    def test_the_journal_as_csv_never_holds_a_formula(self):
        self.ok("key", "new", "--room", "0305", "--nights", "1", "--reference", "=HYPERLINK(\"http://x\",\"y\")")
        self.ok("key", "new", "--room", "0101", "--nights", "1", "--reference", "-2+3\rnext")
        r = subprocess.run([KELBRA, "journal", "--format", "csv"], env=self.env, cwd=self.path, capture_output=True,
                           timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.decode().split("\r\n")
        self.assertTrue(lines[0].startswith("time,operation,room,kind,state,failure,actor,reference,workstation,"), lines[0])
        self.assertIn(",cli,\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\",", lines[1])
        self.assertIn(",cli,\"'-2+3\rnext\",", lines[2])
        self.assertEqual(lines[3:], [""])

    def test_export_streams_every_entry_and_a_backup_copies_them_all(self):
        self.ok("key", "new", "--room", "0305", "--nights", "1", "--reference", "=1+1")
        # 1,500 more entries like it, past any page the listing stops at.
        with sqlite3.connect(self.path / "journal.sqlite") as db:
            columns = ", ".join(c[1] for c in db.execute("PRAGMA table_info(entries)") if c[1] != "id")
            db.execute(f"INSERT INTO entries({columns}) SELECT {columns} FROM entries, "
                       "(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) SELECT i FROM n)")
        r = subprocess.run([KELBRA, "journal", "export", "--format", "csv"], env=self.env, cwd=self.path,
                           capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.decode().split("\r\n")
        self.assertEqual(len(lines), 1 + 1501 + 1)  # the head, every entry, the last line's end
        self.assertTrue(all(line.endswith(",cli,'=1+1") for line in lines[1:-1]), lines[1])
        jsonl = self.ok("journal", "export", "--format", "jsonl").splitlines()
        self.assertEqual([json.loads(line)["id"] for line in jsonl], list(range(1, 1502)))
        self.assertEqual(self.run_kelbra("journal", "export", "--format", "xml").returncode, 2)

        copy = self.path / "backup.sqlite"
        self.assertIn("docs/journal.md", self.ok("journal", "backup", str(copy)))
        self.assertEqual(oct(copy.stat().st_mode & 0o777), "0o600")
        self.assertEqual(len(self.ok("--journal", str(copy), "journal", "export").splitlines()), 1501)
        again = self.run_kelbra("journal", "backup", str(copy))
        self.assertEqual(again.returncode, 2)
        self.assertIn("already exists", again.stderr)

    def test_a_room_key_is_written_verified_duplicated_and_journalled(self):
        key = self.json_of("key", "new", "--room", "0305", "--nights", "2", "--reference", "RES-4711")
        self.assertTrue(key["written"])
        self.assertTrue(key["verified"])
        self.assertEqual(key["card"]["values"]["lock"], "0103-0005")
        self.assertTrue(key["card"]["values"]["end"].endswith("T11:00"))
        dup = self.json_of("key", "duplicate", "--room", "0305")
        for value in ("lock", "begin", "end", "site"):
            self.assertEqual(dup["card"]["values"][value], key["card"]["values"][value], value)
        read = self.json_of("read")
        self.assertEqual(read["card"]["image"], dup["card"]["image"])
        entries = self.journal("--room", "0305")
        self.assertEqual([e["operation"] for e in entries], ["key-new", "key-duplicate"])
        self.assertTrue(all(e["status"] == "done" and e["verified"] for e in entries))
        self.assertEqual(entries[0]["reference"], "RES-4711")
        self.assertEqual(entries[0]["workstation"], "FRONT1")
        self.assertEqual(len(self.journal("--operation", "read")), 1)

    def test_a_new_key_says_when_the_rooms_key_is_still_valid(self):
        self.ok("key", "new", "--room", "1204", "--nights", "3")
        out = self.ok("key", "new", "--room", "1204", "--nights", "1")
        self.assertIn("Note: room 1204's previous key (journal entry", out)
        self.assertIn("is still valid until", out)

    def test_extend_and_checkout(self):
        first = self.json_of("key", "new", "--room", "0101", "--nights", "1")
        extended = self.json_of("key", "extend", "--room", "0101", "--nights", "2")
        self.assertEqual(extended["card"]["values"]["begin"], first["card"]["values"]["begin"])
        self.assertGreater(extended["card"]["values"]["end"], first["card"]["values"]["end"])
        out = self.json_of("key", "checkout", "--room", "0101")
        self.assertEqual(out["card"]["kind"], "check-out")
        r = self.run_kelbra("key", "duplicate", "--room", "0101")
        self.assertEqual(r.returncode, 2)
        self.assertIn("room 0101 has no current key to duplicate", r.stderr)

    def test_no_verify_writes_without_reading_back(self):
        key = self.json_of("--no-verify", "key", "new", "--room", "0305", "--nights", "1")
        self.assertFalse(key["verified"])
        self.assertIsNone(key["serial"])
        entry = self.journal()[-1]
        self.assertEqual((entry["status"], entry["verified"]), ("done", False))

    def test_without_a_card_nothing_is_reported_written(self):
        self.ok("emulator", "remove")
        r = self.run_kelbra("--no-wait", "--encoder", "d12c", "guest", "--lock", "0102-0304", "--nights", "1")
        self.assertEqual(r.returncode, 1)
        self.assertIn("No card on the D12C encoder: place a card and try again", r.stderr)
        self.assertNotIn("Wrote", r.stdout)
        self.assertEqual(self.journal()[-1]["failure"], "no-card")

    def waiting(self, seconds):
        (self.path / "kelbra.toml").write_text(CONFIG.replace('workstation = "FRONT1"\n',
                                                              f'workstation = "FRONT1"\ncard_wait_seconds = {seconds}\n'))

    def key_in_background(self, *extra):
        return subprocess.Popen([KELBRA, "key", "new", "--room", "0305", "--nights", "2", *extra], env=self.env,
                                cwd=self.path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def test_a_card_placed_during_the_wait_is_written(self):
        self.waiting(10)
        self.ok("emulator", "remove")
        started = time.monotonic()
        key = self.key_in_background()
        time.sleep(1.5)
        self.assertIsNone(key.poll(), "the key did not wait for its card")
        self.ok("emulator", "place")
        out, err = key.communicate(timeout=30)
        self.assertEqual(key.returncode, 0, err)
        self.assertLess(time.monotonic() - started, 8)
        # Off a terminal, one line says what is awaited.
        self.assertIn("kelbra: Place a card on the D12C encoder; waiting up to 10 s", err)
        self.assertIn("New key for room 0305", out)
        self.assertEqual(self.journal()[-1]["status"], "done")
        self.assertEqual(self.slot()["image"], self.journal()[-1]["image"])

    @unittest.skipIf(os.name != "posix", "a terminal of its own needs a POSIX pty")
    def test_on_a_terminal_the_wait_counts_down_on_one_line(self):
        import pty
        self.waiting(2)
        self.ok("emulator", "remove")
        leader, follower = pty.openpty()
        key = subprocess.Popen([KELBRA, "key", "new", "--room", "0305", "--nights", "2"], env=self.env, cwd=self.path,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=follower)
        os.close(follower)
        shown = b""
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                chunk = os.read(leader, 4096)
            except OSError:  # the tool ended and closed its end
                break
            if not chunk:
                break
            shown += chunk
        key.wait(timeout=20)
        os.close(leader)
        text = shown.decode()
        self.assertEqual(key.returncode, 1)
        self.assertIn("\rPlace a card on the D12C encoder: 2 s left (Ctrl-C to stop)", text)
        self.assertIn("\rPlace a card on the D12C encoder: 1 s left (Ctrl-C to stop)", text)
        # The countdown is one line, cleared before the outcome is said.
        self.assertEqual(text.count("\n"), 1, repr(text))
        self.assertIn("No card placed on the D12C encoder within 2 s", text)

    def test_no_card_within_the_wait_is_said_and_nothing_is_written(self):
        self.waiting(1)
        self.ok("emulator", "remove")
        r = self.run_kelbra("key", "new", "--room", "0305", "--nights", "2")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("No card placed on the D12C encoder within 1 s: place a card and try again", r.stderr)
        self.assertEqual((self.journal()[-1]["status"], self.journal()[-1]["failure"]), ("failed", "no-card"))
        # --no-wait: at once, as a script wants it.
        self.waiting(60)
        started = time.monotonic()
        r = self.run_kelbra("--no-wait", "read")
        self.assertEqual(r.returncode, 1)
        self.assertLess(time.monotonic() - started, 5)
        self.assertIn("No card on the D12C encoder", r.stderr)

    def test_ctrl_c_during_the_wait_writes_nothing(self):
        self.waiting(30)
        self.ok("emulator", "remove")
        key = self.key_in_background()
        deadline = time.monotonic() + 20
        while not self.run_kelbra("--json", "journal").stdout.count('"pending"') and time.monotonic() < deadline:
            time.sleep(0.2)
        key.send_signal(signal.SIGINT)
        out, err = key.communicate(timeout=30)
        self.assertEqual(key.returncode, 1, err)
        self.assertIn("The wait for a card was cancelled; nothing was written", err)
        self.ok("emulator", "place")
        self.assertEqual(self.slot()["image"], "00" * 20)
        entry = self.journal()[-1]
        self.assertEqual((entry["status"], entry["failure"]), ("failed", "cancelled"))

    def test_two_keys_are_written_on_two_cards(self):
        self.waiting(15)
        key = self.key_in_background("--keys", "2", "--reference", "R-2001", "--guest", "Ada Guest")
        first = key.stdout.readline()
        self.assertIn("New key for room 0305", first)
        first_image = self.slot()["image"]
        self.ok("emulator", "remove")
        time.sleep(0.8)
        self.ok("emulator", "place", "--serial", "0A0B0C0D")
        out, err = key.communicate(timeout=30)
        self.assertEqual(key.returncode, 0, err)
        self.assertIn("Duplicate key for room 0305", out)
        self.assertIn("Take the card off the D12C encoder and place the next one", err)
        keys = [e for e in self.journal() if e["operation"].startswith("key-")]
        self.assertEqual([e["operation"] for e in keys], ["key-new", "key-duplicate"])
        self.assertEqual({(e["reference"], e["guest"]) for e in keys}, {("R-2001", "Ada Guest")})
        self.assertEqual(keys[1]["serial"], "0A0B0C0D")
        # Two cards, one key: the same lock and validity.
        self.assertNotEqual(keys[0]["serial"], keys[1]["serial"])
        self.assertEqual((keys[0]["lock"], keys[0]["end"]), (keys[1]["lock"], keys[1]["end"]))
        self.assertEqual(self.slot()["image"], first_image)

    def test_the_next_key_needs_another_card(self):
        self.waiting(1)
        r = self.run_kelbra("--json", "key", "new", "--room", "0305", "--nights", "2", "--keys", "2")
        self.assertEqual(r.returncode, 1, r.stderr)
        out = json.loads(r.stdout)
        self.assertEqual([k["operation"] for k in out["keys"]], ["key-new"])
        self.assertEqual(out["stopped"]["failure"], "no-card")
        self.assertEqual(self.slot()["image"], self.journal()[-2]["image"])  # the first card kept its key
        self.assertEqual(self.run_kelbra("key", "new", "--room", "0305", "--nights", "2", "--keys", "5").returncode, 2)

    def test_a_failed_read_back_is_named_and_nothing_is_reported_written(self):
        self.ok("emulator", "fault", "fail-next-read")
        self.assertTrue(self.json_of("emulator", "state")["state"]["faults"]["fail_next_read"])
        # Without the look for a card before the write, the staged read is the read-back.
        r = self.run_kelbra("--no-wait", "key", "new", "--room", "0305", "--nights", "1")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("The card was written but could not be read back", r.stderr)
        self.assertIn("(emulated encoder: a fault staged on the emulator made this transfer fail)", r.stderr)
        self.assertNotIn("Wrote", r.stdout)
        entry = self.journal()[-1]
        # The write was taken: the card holds the key, so the journal never calls it failed.
        self.assertEqual((entry["status"], entry["failure"]), ("unconfirmed", "read-back-failed"))
        self.assertIn(f"Journal entry {entry['id']} keeps room 0305's key as unconfirmed", r.stderr)
        self.assertIn("read it (kelbra read)", r.stderr)
        self.assertEqual(self.json_of("emulator", "state")["state"]["card"]["image"], entry["image"])
        self.assertFalse(self.json_of("emulator", "state")["state"]["faults"]["fail_next_read"])
        self.assertEqual(self.run_kelbra("emulator", "fault", "none", "fail-next-write").returncode, 2)
        # The room's current key is that key: a duplicate is made from it and names it.
        text = self.run_kelbra("key", "duplicate", "--room", "0305")
        self.assertIn(f"made from room 0305's key of journal entry {entry['id']}, which is unconfirmed", text.stdout)
        dup = self.json_of("key", "duplicate", "--room", "0305")
        self.assertEqual((dup["made_from"]["id"], dup["made_from"]["status"]), (entry["id"] + 1, "done"))
        self.assertEqual(self.journal()[-1]["lock"], "0103-0005")

    def test_config_show_names_each_values_origin(self):
        shown = {v["key"]: v for v in self.json_of("--encoder", "d12", "config", "show")["values"]}
        self.assertEqual(shown["hotel.site"]["origin"], f"{self.path / 'kelbra.toml'}:2")
        self.assertEqual(shown["hotel.check_in"]["origin"], "default")
        self.assertEqual((shown["desk.encoder"]["value"], shown["desk.encoder"]["origin"]), ("d12", "--encoder"))
        self.assertEqual(shown["journal.path"]["value"], str(self.path / "journal.sqlite"))

    def test_config_show_shows_the_service_sections_and_never_a_secret(self):
        text = CONFIG + SERVICE_SECTIONS
        (self.path / "kelbra.toml").write_text(text)
        (self.path / "pms-keys").write_text(f"pms = {PMS_KEY}\n")
        (self.path / "mqtt-password").write_text(BROKER_PASSWORD + "\n")
        self.env["KELBRA_STATE_DIR"] = str(self.path / "state")

        def at(line):
            return f"{self.path / 'kelbra.toml'}:{text.splitlines().index(line) + 1}"

        expected = {
            "service.port": ("8800", at("port = 8800")),
            "service.hosts": ("desk.hotel.lan", at('hosts = ["desk.hotel.lan"]')),
            "service.listen": ("127.0.0.1, ::1", "default"),
            "service.encoders": ("front1 (d12c)", at("[service.encoders]")),
            "service.state_dir": (str(self.path / "state"), "KELBRA_STATE_DIR"),
            "fias.role": ("server", at('role = "server"')),
            "fias.port": ("5010", at("port = 5010")),
            "fias.peers": ("192.0.2.10", at('peers = ["192.0.2.10"]')),
            "fias.alive_seconds": ("60", "default"),
            "mqtt.host": ("127.0.0.1:1883", "default"),
            "mqtt.client_id": ("kelbra-berlin-front1", "default"),
            "mqtt.username": ("desk-front1", at('username = "desk-front1"')),
            "mqtt.password_file": (str(self.path / "mqtt-password"), at('password_file = "mqtt-password"')),
            "mqtt.keys_file": (str(self.path / "pms-keys"), at('keys_file = "pms-keys"')),
            "mqtt.tls_ca": ("(not set)", "default"),
            "mqtt.max_lifetime_seconds": ("86400", "default"),
        }
        shown = {v["key"]: v for v in self.json_of("config", "show")["values"]}
        for key, (value, origin) in expected.items():
            with self.subTest(key=key):
                self.assertEqual((shown[key]["value"], shown[key]["origin"]), (value, origin))
        self.assertEqual(shown["hotel.site"]["origin"], at("site = 3413624"))  # the desk's sections as before
        out = self.ok("config", "show")
        for key in ("service.port", "fias.port", "mqtt.keys_file"):
            line = next(line for line in out.splitlines() if line.strip().startswith(key + " = "))
            self.assertTrue(line.endswith("# " + expected[key][1]), line)
        for output in (out, self.ok("--json", "config", "show")):
            self.assertNotIn(BROKER_PASSWORD, output)
            self.assertNotIn(PMS_KEY, output)
        self.assertNotIn("section:", out)
        (self.path / "kelbra.toml").write_text(CONFIG)
        out = self.ok("config", "show")
        self.assertIn("(no [fias] section: the PMS interface is off)", out)
        self.assertIn("(no [mqtt] section: MQTT is off)", out)
        self.assertIn("service.port = 8717", out)

    def test_serve_and_config_show_refuse_a_bad_service_section_alike(self):
        # (file, the line refused or None for the file, what is said); the file
        # is found through KELBRA_CONFIG, as serve and config show both find it.
        cases = [
            ("[service]\nport = 70000\n", 2, "[service] port must be a whole number from 0 to 65535"),
            ("[fias]\nport = 0\n", 2, "[fias] port must be a whole number from 1 to 65535"),
            ('[fias]\nport = 5010\nrole = "master"\n', 3,
             '[fias] role must be "client" or "server", not "master"; correct the file and start again'),
            ('[mqtt]\nsite = "s"\ndesk = "d"\nkeys_file = "k"\nport = 0\n', 5,
             "[mqtt] port must be a whole number from 1 to 65535"),
            ('[mqtt]\nsite = "s"\ndesk = "d"\n', 1,
             "[mqtt] keys_file is missing; requests are accepted only when signed with a key from it"),
            ('[mqtt]\nsite = "s"\ndesk = "d"\nkeys_file = "k"\npassword = "x"\n', 5,
             "[mqtt] password is not a setting of [mqtt] (its settings: host, hosts, port,"),
            ('[service]\nkey_hours = 12\n[mqtt]\nsite = "s"\ndesk = "d"\nkeys_file = "k"\n', None,
             "[mqtt] max_lifetime_seconds (86400) is longer than the service keeps a request's key "
             "([service] key_hours = 12, 43200 s)"),
        ]
        bad = self.path / "bad.toml"
        env = dict(self.env, KELBRA_CONFIG=str(bad))
        state = self.path / "state"
        for text, line, says in cases:
            with self.subTest(config=text):
                bad.write_text(text)
                where = f"{bad}:{line}" if line else str(bad)
                runs = {name: subprocess.run([KELBRA, *args], env=env, cwd=self.path, capture_output=True, text=True,
                                             timeout=30)
                        for name, args in (("show", ["config", "show"]), ("json", ["--json", "config", "show"]),
                                           ("serve", ["serve", "--state-dir", str(state), "--port", "0"]))}
                for name, r in runs.items():
                    self.assertEqual(r.returncode, 2, f"{name}: {r.stderr}")
                    self.assertIn(f"kelbra: {where}: {says}", r.stderr, name)
                self.assertEqual(runs["show"].stderr, runs["serve"].stderr.splitlines(True)[-1])
                self.assertNotIn("listening", runs["serve"].stderr)
                self.assertFalse(state.exists(), "serve started something before it refused")
                error = json.loads(runs["json"].stdout)["error"]
                self.assertEqual((error["failure"], error["driver_result"]), ("config", 0))
                self.assertTrue(error["message"].startswith(f"{where}: {says}"), error["message"])

    def test_a_bad_configuration_is_refused_before_anything_is_written(self):
        cases = [
            ("[hotel]\nsite = 3413624\ncheckout = \"11:00\"\n",
             ":3: [hotel] checkout is not a setting of [hotel] (its settings: site, check_in, check_out, time_zone)"),
            ("[hotel]\nsite = \"3413624\"\n",
             ":2: [hotel] site must be a whole number from 0 to 16728063, not \"3413624\"; correct the file"),
            ("[hotel]\nsite = 99999999\n", ":2: [hotel] site must be a whole number from 0 to 16728063, not 99999999"),
            ("[desk]\nencoder = \"d99\"\n", ':2: [desk] encoder must be "d12" or "d12c", not "d99"'),
            ("[hotell]\n", ":1: [hotell] is not a section of the file (its sections: hotel, desk, journal, "
             "workstations, service, fias, mqtt)"),
            ("[hotel]\nsite = 3413624\ncheck_out = 11:00\n",
             ':3: a time is written in quotes: check_out = "11:00"; correct the file'),
        ]
        before = self.slot()
        for text, says in cases:
            with self.subTest(config=text):
                (self.path / "bad.toml").write_text(text)
                r = self.run_kelbra("--config", "bad.toml", "key", "new", "--room", "0305", "--nights", "1")
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("bad.toml" + says, r.stderr)
                self.assertEqual(self.slot(), before)
        self.assertEqual(self.journal(), [])

    def test_looking_at_a_journal_that_is_not_there_says_so_and_makes_none(self):
        missing = self.path / "typo" / "jornal.sqlite"
        r = self.run_kelbra("--journal", str(missing), "journal")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(f"there is no journal at {missing} yet", r.stderr)
        self.assertEqual(json.loads(self.ok("--journal", str(missing), "--json", "journal")), {"entries": []})
        self.assertFalse(missing.parent.exists())

    def test_token_list_says_when_there_is_none(self):
        state = self.path / "service"
        r = self.run_kelbra("token", "list", "--state-dir", str(state))
        self.assertEqual((r.returncode, r.stdout), (0, ""), r.stderr)
        self.assertIn(f"No tokens in {state / 'tokens'}: make one with kelbra token add NAME", r.stderr)
        self.ok("token", "add", "pms", "--state-dir", str(state))
        self.ok("token", "add", "night", "--role", "manager", "--expires", "12h", "--state-dir", str(state))
        r = self.run_kelbra("token", "list", "--state-dir", str(state))
        lines = r.stdout.splitlines()
        self.assertTrue(lines[0].startswith("pms  clerk  made "), r.stdout)
        self.assertRegex(lines[1], r"^night  manager  made \S+  expires \d{4}-\d\d-\d\dT", r.stdout)
        self.assertEqual(r.stderr, "")

    def test_a_port_another_program_holds_is_named_with_what_to_do(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            r = self.run_kelbra("serve", "--port", str(port), "--state-dir", str(self.path / "service"))
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn(f"cannot listen on 127.0.0.1 port {port}: ", r.stderr)
        self.assertIn("stop that program, or choose another port with --port or [service] port", r.stderr)

    def test_a_bad_rooms_file_imports_nothing_and_names_its_line(self):
        cases = [
            ("room,lock,wing\n0201,0102-0001,A\n", "bad.csv:1: unknown column \"wing\""),
            ("room,lock\n0201,0102-0001\n0201,0102-0002\n", "bad.csv:3: room 0201 is already on line 2"),
            ("room,lock\n0201,0102-0001\n0202,2002-0001\n", "bad.csv:3: lock \"2002-0001\" of room 0202 refused"),
            ("room,lock\n0201,0103-0005\n", "lock 0103-0005 of room 0201 already belongs to room 0305"),
        ]
        before = self.json_of("rooms", "list")
        for text, says in cases:
            with self.subTest(rooms=text):
                (self.path / "bad.csv").write_text(text)
                r = self.run_kelbra("rooms", "import", "bad.csv")
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(says, r.stderr)
                self.assertEqual(self.json_of("rooms", "list"), before)

    def test_past_or_reversed_validities_are_refused_and_nothing_is_written(self):
        before = self.slot()
        # An end still to come but before its begin: the day after tomorrow, 11:00 to 10:00.
        begin, end = stay(2, "11:00")[1], stay(2, "10:00")[1]
        for args, says in [
            (["key", "new", "--room", "0305", "--until", "2025-01-01T11:00"], "is already past"),
            (["guest", "--lock", "0102-0304", "--begin", begin, "--end", end], "lies before the begin"),
            (["master", "--begin", "2025-01-01T00:00", "--end", "2025-12-31T23:50"], "is already past"),
            (["key", "new", "--room", "0999", "--nights", "1"], "room 0999 is not in the rooms table"),
        ]:
            with self.subTest(args=args):
                r = self.run_kelbra(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(says, r.stderr)
        self.assertEqual(self.slot(), before)
        self.assertEqual(self.journal(), [])

    def test_the_tool_names_the_nearest_valid_subcommand_or_option(self):
        for args, says in [(["gust"], 'unknown subcommand "gust"; did you mean guest?'),
                           (["key", "nwe"], 'unknown subcommand "nwe"; did you mean new?'),
                           (["key", "new", "--room", "0305", "--nigths", "2"], 'did you mean --nights?')]:
            with self.subTest(args=args):
                r = self.run_kelbra(*args)
                self.assertEqual(r.returncode, 2)
                self.assertIn(says, r.stderr)
        self.assertRegex(self.ok("--version"), r"^kelbra \d+\.\d+\.\d+, library ")

    def test_help_states_types_and_ranges(self):
        help_text = self.ok("group", "--help")
        for option in ["--site 0..16728063", "--seq 0..15", "--begin DATE-TIME|now", "--nights 1..365",
                       "--group 0..255", "--time-of-day hh:mm"]:
            self.assertIn(option, help_text)
        self.assertNotIn(" TEXT", help_text)

    def test_records_are_kept_across_downloads(self):
        self.ok("emulator", "add-record", "--count", "2")
        self.assertEqual(len(self.json_of("records", "--room", "0305")["records"]), 2)
        self.ok("emulator", "add-record", "--count", "1")
        self.json_of("records")
        stored = self.json_of("records", "--stored")["records"]
        self.assertEqual(len(stored), 3)
        self.assertEqual(len(self.json_of("records", "--stored", "--room", "0305")["records"]), 2)

    def test_stored_records_as_csv_hold_no_formula(self):
        # A room number may start with "-": "-1-1" is a sum to a spreadsheet.
        (self.path / "more.csv").write_text("room,lock\n-1-1,0102-0001\n")
        self.ok("rooms", "import", "more.csv")
        self.ok("emulator", "add-record", "--count", "1")
        self.json_of("records", "--room=-1-1")
        lines = self.ok("records", "--stored", "--format", "csv").splitlines()
        self.assertEqual(lines[0], "entry,room,downloaded,index,time,seconds,record")
        self.assertEqual([line.split(",")[1] for line in lines[1:]], ["'-1-1"])

    def test_every_json_output_matches_its_schema(self):
        store = {}
        for f in SCHEMAS.glob("*.schema.json"):
            schema = json.loads(f.read_text())
            jsonschema.Draft202012Validator.check_schema(schema)
            store[schema["$id"]] = schema

        def check(name, document):
            resolver = jsonschema.RefResolver(base_uri="", referrer=store[name], store=store)
            jsonschema.Draft202012Validator(store[name], resolver=resolver).validate(document)

        self.ok("emulator", "add-record", "--count", "2")
        (self.path / "service.toml").write_text(CONFIG + SERVICE_SECTIONS)
        outputs = [
            ("issued.schema.json", ["key", "new", "--room", "0305", "--nights", "2"]),
            ("issued.schema.json", ["key", "new", "--room", "0305", "--nights", "1"]),  # with still_valid
            ("issued.schema.json", ["key", "duplicate", "--room", "0305"]),
            ("issued.schema.json", ["key", "extend", "--room", "0305", "--nights", "1"]),
            ("issued.schema.json", ["group", "--group", "5", "--nights", "30", "--time-of-day", "08:30"]),
            ("issued.schema.json", ["limit", "--limit", "57585950", "--dry-run"]),
            ("issued.schema.json", ["key", "checkout", "--room", "0305"]),
            ("issued.schema.json", ["erase"]),
            ("read.schema.json", ["read"]),
            ("card.schema.json", ["decode", "C9341678048382017765067B9E1CFDFBCCCCCCCC"]),
            ("card.schema.json", ["decode", "00" * 20]),
            ("records.schema.json", ["records", "--room", "0101"]),
            ("records.schema.json", ["records", "--stored"]),
            ("rooms.schema.json", ["rooms", "list"]),
            ("rooms.schema.json", ["rooms", "import", "rooms.csv"]),
            ("config.schema.json", ["config", "show"]),
            ("config.schema.json", ["--config", "service.toml", "config", "show"]),
            ("journal.schema.json", ["journal"]),
        ]
        for schema, args in outputs:
            with self.subTest(args=args):
                check(schema, self.json_of(*args))
        # Refusals, the parser's own among them (a mistyped option, a missing one, --json anywhere).
        for args in (["--json", "key", "new", "--room", "0999", "--nights", "1"],
                     ["--json", "key", "duplicate", "--room", "1204"], ["--json", "key", "new", "--rom", "0305"],
                     ["key", "new", "--nights", "1", "--json"]):
            r = self.run_kelbra(*args)
            self.assertEqual(r.returncode, 2)
            check("error.schema.json", json.loads(r.stdout))
            self.assertEqual(json.loads(r.stdout)["error"]["driver_result"], 0, "a refusal: no driver answered")
        self.assertIn("did you mean --room?", json.loads(self.run_kelbra("--json", "key", "new", "--rom", "1").stdout)[
            "error"]["message"])
        self.ok("emulator", "remove")
        r = self.run_kelbra("--json", "read")
        self.assertEqual(r.returncode, 1)
        check("error.schema.json", json.loads(r.stdout))
        check("journal.schema.json", self.json_of("journal"))  # failures too

    def test_killed_at_random_points_no_written_card_is_missing_from_the_journal(self):
        rng = random.Random(15)
        database = self.path / "journal.sqlite"
        written = set()
        first_end = datetime.datetime.fromisoformat(stay(2, "10:00")[1])
        deadline = time.monotonic() + 120
        for n in range(200):
            if time.monotonic() > deadline:
                self.fail(f"the loop took longer than two minutes ({n} operations)")
            # Each new key ends a minute later than the one before, so each image is one of its own.
            until = (first_end + datetime.timedelta(minutes=n)).strftime("%Y-%m-%dT%H:%M")
            args = (["key", "new", "--room", rng.choice(["0101", "0305", "1204"]), "--until", until] if n % 3 else
                    ["key", "duplicate", "--room", "0305"])
            p = subprocess.Popen([KELBRA, *args], env=self.env, cwd=self.path, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            if rng.random() < 0.6:
                time.sleep(rng.uniform(0, 0.08))
                p.send_signal(signal.SIGKILL)
            p.wait(timeout=30)
            card = self.slot()
            if card and card["image"] != "00" * 20:
                written.add(card["image"])
        with sqlite3.connect(database) as db:
            self.assertEqual(db.execute("PRAGMA integrity_check").fetchone()[0], "ok")
        # The next start reports what a kill left pending as unconfirmed.
        with sqlite3.connect(database) as db:
            pending = db.execute("SELECT count(*) FROM entries WHERE status = 'pending'").fetchone()[0]
        r = self.run_kelbra("journal", "--status", "pending")
        self.assertEqual(r.returncode, 0, r.stderr)
        if pending:
            self.assertIn(f"{pending} card operation(s) were interrupted", r.stderr)
        with sqlite3.connect(database) as db:
            rows = db.execute("SELECT image, status FROM entries WHERE operation LIKE 'key-%'").fetchall()
            self.assertEqual(db.execute("SELECT count(*) FROM entries WHERE status = 'pending'").fetchone()[0], 0)
        journalled = {image for image, status in rows if status in ("done", "unconfirmed", "failed")}
        missing = written - journalled
        self.assertEqual(missing, set(), "cards on the encoder that the journal does not hold")
        self.assertGreater(len(written), 50)

    def test_two_processes_issuing_at_once_are_both_recorded(self):
        self.ok("--encoder", "d12", "emulator", "reset")
        procs = [subprocess.Popen(["/bin/sh", "-c", f'for i in $(seq 20); do "{KELBRA}" --encoder {kind} '
                                   f'key new --room {room} --nights 1 || exit 1; done'],
                                  env=self.env, cwd=self.path, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                  text=True)
                 for kind, room in (("d12", "0101"), ("d12c", "1204"))]
        for p in procs:
            _, err = p.communicate(timeout=120)
            self.assertEqual(p.returncode, 0, err)
        for kind, room in (("d12", "0101"), ("d12c", "1204")):
            entries = self.journal("--room", room)
            self.assertEqual(len(entries), 20)
            self.assertTrue(all(e["status"] == "done" and e["verified"] and e["encoder"] == kind for e in entries))


class Encodings(unittest.TestCase):
    """Text that is not UTF-8 is refused where it comes in; the service reading the journal keeps answering."""

    @classmethod
    def setUpClass(cls):
        cls.service = Service(KELBRA).start()
        cls.addClassCleanup(cls.service.close)
        cls.token = cls.service.add_token("front1")
        cls.env = dict(cls.service.env, KELBRA_CONFIG=cls.service.config)

    def kelbra(self, *args):
        return subprocess.run([KELBRA, *args], env=self.env, cwd=self.service.dir, capture_output=True, timeout=60)

    def rooms(self):
        status, _, body = self.service.request("GET", "/v1/rooms", token=self.token)
        self.assertEqual(status, 200, body)
        return {r["room"]: r for r in body["rooms"]}

    def test_a_windows_1252_rooms_file_is_refused_with_its_line_then_read_with_its_encoding(self):
        rooms = Path(self.service.dir) / "export.csv"
        rooms.write_bytes(b"room;lock;building\r\n0410;0104-0010;D\xe9pendance\r\n")
        r = self.kelbra("rooms", "import", str(rooms))
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn(b"export.csv:2: byte 0xE9 at column 17 is not UTF-8 text", r.stderr)
        self.assertNotIn("0410", self.rooms())
        r = self.kelbra("rooms", "import", "--encoding", "windows-1252", str(rooms))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.rooms()["0410"]["building"], "Dépendance")

    def test_a_reference_that_is_not_utf_8_is_refused_and_old_rows_with_one_read_as_u_fffd(self):
        (Path(self.service.dir) / "rooms.csv").write_text("room,lock\n0305,0103-0005\n")
        self.assertEqual(self.kelbra("rooms", "import", "rooms.csv").returncode, 0)
        r = self.kelbra("key", "new", "--room", "0305", "--nights", "1", "--reference", b"R\xe9s")
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn(b"is not UTF-8 text", r.stderr)
        # A row an older kelbra wrote, before texts were checked.
        with sqlite3.connect(self.service.desk_journal) as db:
            db.execute("INSERT INTO entries(time, workstation, encoder, operation, room, kind, lock, begin, end, "
                       "status, actor, reference) VALUES ('2026-03-10T09:00:00', 'FRONT1', 'd12', 'key-new', "
                       "'0305', 'guest', '0103-0005', '2026-03-10T09:00', '2099-03-11T11:00', 'done', 'cli', "
                       "CAST(X'52E973' AS TEXT))")
        status, _, keys = self.service.request("GET", "/v1/rooms/0305/keys", token=self.token)
        self.assertEqual(status, 200, keys)
        self.assertIn("R\ufffds", json.dumps(keys, ensure_ascii=False))
        # The service refuses such text at its door too: a query, a job's reference.
        status, _, body = self.service.request("GET", "/v1/journal?reference=R%E9s", token=self.token)
        self.assertEqual((status, body["error"]["field"]), (400, "reference"), body)
        self.assertEqual(self.service.request("GET", "/v1/service", token=self.token)[0], 200)


class WebDeskSignIn(unittest.TestCase):
    """kelbra desk finds the running service's port in the configuration file kelbra serve would read."""

    @classmethod
    def setUpClass(cls):
        cls.service = Service(KELBRA).start()
        cls.addClassCleanup(cls.service.close)  # also when the rest of the set-up fails
        cls.token = cls.service.add_token("front1")

    def test_the_port_comes_from_the_file_serve_finds(self):
        with tempfile.TemporaryDirectory() as d:
            folder = Path(d)
            text = f"[service]\nport = {self.service.port}\n"
            (folder / "named.toml").write_text(text)
            (folder / "config" / "kelbra").mkdir(parents=True)
            (folder / "config" / "kelbra" / "kelbra.toml").write_text(text)
            (folder / "other.toml").write_text("[service]\nport = 1\n")
            named, missing = str(folder / "named.toml"), str(folder / "missing.toml")
            # where the file is named, exit code, words of the output (the link, or the refusal)
            cases = [
                ("KELBRA_CONFIG", {"KELBRA_CONFIG": named}, [], 0, f"http://127.0.0.1:{self.service.port}/"),
                ("the user's file", {}, [], 0, f"http://127.0.0.1:{self.service.port}/"),
                ("--config before KELBRA_CONFIG", {"KELBRA_CONFIG": str(folder / "other.toml")},
                 ["--config", named], 0, f"http://127.0.0.1:{self.service.port}/"),
                ("KELBRA_CONFIG naming no file", {"KELBRA_CONFIG": missing}, [], 2,
                 f"the configuration file {missing} named by KELBRA_CONFIG does not exist"),
            ]
            for name, env, args, code, words in cases:
                with self.subTest(name):
                    run_env = dict(os.environ, XDG_CONFIG_HOME=str(folder / "config"),
                                   XDG_DATA_HOME=str(folder / "data"), KELBRA_TOKEN=self.token, **env)
                    if "KELBRA_CONFIG" not in env:
                        run_env.pop("KELBRA_CONFIG", None)
                    r = subprocess.run([KELBRA, "desk", "--print", *args], env=run_env, capture_output=True,
                                       text=True, timeout=30)
                    self.assertEqual(r.returncode, code, r.stderr)
                    self.assertIn(words, r.stdout if code == 0 else r.stderr)


if __name__ == "__main__":
    KELBRA, SCHEMAS = sys.argv[1], Path(sys.argv[2])
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
