"""The kelbra tool through a running key service, end to end: a real
`kelbra serve` on the emulated encoders, the tool's device commands sent over
the service's local socket as the user who runs them, the journal naming that
user, a user the configuration does not map refused, --direct, and the exit
codes of the direct path for a table of cases.

Usage: local_service_test.py <kelbra binary>
"""

import csv
import datetime
import grp
import io
import json
import os
import pwd
import shlex
import sqlite3
import subprocess
import sys
import unittest
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "service"))
from service_harness import Service, request  # noqa: E402

KELBRA = ""
ME = pwd.getpwuid(os.getuid()).pw_name
MY_GROUP = grp.getgrgid(os.getgid()).gr_name
ROOMS = "room,lock,building,floor\n0101,0101-0001,Main,1\n0305,0103-0005,Main,3\n"


def service_section(roles):
    return ("[desk]\nencoder = \"d12c\"\nworkstation = \"FRONT1\"\n"
            f"[service]\nlocal_socket = 'kelbra.sock'\nlocal_roles = {{ {roles} }}\n")


class Through(unittest.TestCase):
    """One service, its configuration found by the tool as the service's own."""

    roles = f'"user:{ME}" = "engineer"'

    @classmethod
    def setUpClass(cls):
        cls.service = Service(KELBRA, config=service_section(cls.roles))
        cls.service.start()
        cls.socket = os.path.join(cls.service.dir, "kelbra.sock")
        cls.admin = cls.service.add_token("admin")

    @classmethod
    def tearDownClass(cls):
        cls.service.close()

    def setUp(self):
        if self.service.process.poll() is not None:
            self.service.start()  # a test stopped it
        self.env = dict(self.service.env, KELBRA_CONFIG=self.service.config)
        self.ok("emulator", "reset")
        self.ok("rooms", "import", "--replace", os.path.join(self.write_rooms(), "rooms.csv"))

    def write_rooms(self):
        Path(self.service.dir, "rooms.csv").write_text(ROOMS)
        return self.service.dir

    def kelbra(self, *args):
        return subprocess.run([KELBRA, *args], env=self.env, cwd=self.service.dir, capture_output=True, text=True,
                              timeout=120)

    def ok(self, *args):
        r = self.kelbra(*args)
        self.assertEqual(r.returncode, 0, f"kelbra {' '.join(args)}\n{r.stderr}")
        return r.stdout

    def json_of(self, *args):
        return json.loads(self.ok("--json", *args))

    def jobs(self):
        status, _, body = request(self.service.port, "GET", "/v1/jobs?limit=1000", token=self.admin)
        self.assertEqual(status, 200)
        return body["jobs"]

    def desk_entries(self):
        # The desk's own entries, those of the service's jobs too (kelbra journal lists the jobs as jobs).
        return [json.loads(line) for line in self.ok("journal", "export").splitlines()]

    def last_entry(self):
        return self.desk_entries()[-1]


class ThroughTheService(Through):
    def test_the_socket_is_the_services_own_and_its_groups(self):
        self.assertEqual(os.stat(self.socket).st_mode & 0o777, 0o660)

    def test_a_second_service_on_the_same_socket_refuses_to_start(self):
        # Other encoders and another state folder, so that only the socket is shared.
        other = os.path.join(self.service.dir, "other")
        env = dict(self.service.env, KELBRA_EMULATOR_DIR=os.path.join(other, "emulator"))
        r = subprocess.run([KELBRA, "serve", "--port", "0", "--config", self.service.config, "--state-dir",
                            os.path.join(other, "state")], env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn(f"service.local_socket {self.socket}: another kelbra serve answers there", r.stderr)
        self.assertTrue(os.path.exists(self.socket))  # the first one's, still answering
        self.ok("read")

    def test_the_doctor_says_the_local_channel_answers_and_the_role_it_gives(self):
        out = self.kelbra("doctor").stdout
        self.assertIn(f"{self.socket}: the key service answers; it gives the user {ME} the engineer role", out)

    def test_a_room_key_is_a_job_of_the_service_journalled_as_the_user(self):
        before = len(self.jobs())
        key = self.json_of("key", "new", "--room", "0305", "--nights", "2", "--reference", "RES-9")
        self.assertTrue(key["written"] and key["verified"])
        self.assertEqual(key["card"]["values"]["lock"], "0103-0005")
        jobs = self.jobs()
        self.assertEqual(len(jobs), before + 1)
        job = jobs[0]
        self.assertEqual((job["operation"], job["state"], job["actor"], job["reference"]),
                         ("room_key", "done", ME, "RES-9"))
        entry = self.last_entry()
        self.assertEqual((entry["operation"], entry["actor"], entry["status"], entry["reference"], entry["id"]),
                         ("key-new", ME, "done", "RES-9", key["entry"]))
        # The duplicate is the same key, and its words are the direct path's.
        out = self.ok("key", "duplicate", "--room", "0305")
        self.assertIn("Duplicate key for room 0305 on the d12c encoder, read back and verified", out)
        self.assertEqual(self.json_of("read")["card"]["values"]["lock"], "0103-0005")
        self.assertEqual(self.last_entry()["actor"], ME)

    def test_two_keys_through_the_service_keep_the_first_when_no_next_card_comes(self):
        # The service waits no time for a card here, so the second key cannot follow.
        r = self.kelbra("--json", "key", "new", "--room", "0305", "--nights", "2", "--keys", "2", "--guest", "Ada Guest",
                        "--reference", "RES-12")
        self.assertEqual(r.returncode, 1, r.stderr)
        out = json.loads(r.stdout)
        self.assertEqual([k["operation"] for k in out["keys"]], ["key-new"])
        self.assertEqual(out["stopped"]["failure"], "no-card")
        self.assertNotIn("were written", out["stopped"]["message"])
        job = self.jobs()[0]
        self.assertEqual((job["operation"], job["state"], job["actor"], job["reference"]),
                         ("room_key", "error", ME, "RES-12"))
        entry = [e for e in self.desk_entries() if e["operation"] == "key-new"][-1]
        self.assertEqual((entry["status"], entry["guest"], entry["actor"]), ("done", "Ada Guest", ME))
        self.assertEqual(self.json_of("read")["card"]["values"]["lock"], "0103-0005")

    def test_card_kinds_read_init_and_records_go_through_the_service(self):
        before = len(self.jobs())
        self.ok("guest", "--lock", "0102-0304", "--nights", "1")
        read = self.json_of("read")
        self.assertEqual(read["card"]["values"]["lock"], "0102-0304")
        self.assertEqual(len(read["data_string"]), 72)
        self.json_of("init", "--type", "1")
        records = self.json_of("records", "--max", "3")
        self.assertLessEqual(len(records["records"]), 3)
        ops = [j["operation"] for j in self.jobs()[: len(self.jobs()) - before]]
        self.assertEqual(sorted(ops), ["download_records", "init_card", "issue", "read_card"])
        self.assertTrue(all(j["actor"] == ME for j in self.jobs()[:4]))

    def test_a_failure_says_what_the_direct_path_says(self):
        self.ok("emulator", "remove")
        r = self.kelbra("key", "new", "--room", "0101", "--nights", "1")
        self.assertEqual(r.returncode, 1)
        self.assertIn("No card on the D12C encoder: place a card and try again", r.stderr)
        self.assertEqual(self.last_entry()["failure"], "no-card")
        # The emulator's words for its staged fault, said once though the service said them first.
        self.ok("emulator", "reset")
        self.ok("emulator", "fault", "fail-next-write")
        r = self.kelbra("guest", "--lock", "0102-0304", "--nights", "1")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.count("(emulated encoder: a fault staged on the emulator made this transfer fail)"), 1,
                         r.stderr)

    def test_options_of_the_direct_path_are_refused_while_the_service_drives_it(self):
        before = len(self.jobs())
        for option in ("--no-verify", "--workstation=FRONT9"):
            r = self.kelbra(option, "key", "new", "--room", "0101", "--nights", "1")
            self.assertEqual(r.returncode, 2, option)
            self.assertIn("add --direct", r.stderr)
        self.assertEqual(len(self.jobs()), before)

    def test_with_the_service_stopped_the_tool_drives_the_encoder_itself(self):
        self.assertEqual(self.service.stop(), 0)
        self.assertFalse(os.path.exists(self.socket))
        for extra in ([], ["--direct"]):
            key = self.json_of(*extra, "key", "new", "--room", "0101", "--nights", "1")
            self.assertTrue(key["verified"])
            self.assertEqual(self.last_entry()["actor"], "cli")


def identity(entry):
    """One journal entry, as the CLI's --json and the HTTP journal both give it."""
    if isinstance(entry.get("job"), dict):  # a desk entry's own "job" is null
        return ("job", entry["job"]["id"], entry["at"])
    return ("entry", entry["entry"]["id"] if "entry" in entry else entry["id"])


class JournalQueries(Through):
    """kelbra journal and GET /v1/journal on one journal: keys made through
    the service and with the service stopped, read by the same query."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        env = dict(cls.service.env, KELBRA_CONFIG=cls.service.config)

        def kelbra(*args):
            r = subprocess.run([KELBRA, *args], env=env, cwd=cls.service.dir, capture_output=True, text=True,
                               timeout=120)
            if r.returncode != 0:
                raise RuntimeError(f"kelbra {' '.join(args)}: {r.stderr}")
            return r.stdout

        Path(cls.service.dir, "rooms.csv").write_text(ROOMS)
        kelbra("rooms", "import", "--replace", os.path.join(cls.service.dir, "rooms.csv"))
        kelbra("key", "new", "--room", "0305", "--nights", "1", "--reference", "RES-1")
        kelbra("key", "new", "--room", "0101", "--nights", "1", "--reference", "RES-2")
        kelbra("read")
        cls.service.stop()
        kelbra("key", "new", "--room", "0305", "--nights", "1", "--reference", "RES-3")
        kelbra("read")
        cls.service.start()
        _, _, page = request(cls.service.port, "GET", "/v1/journal?finished=true&limit=500", token=cls.admin)
        cls.job = next(e["job"] for e in page["entries"] if "job" in e and e["job"]["operation"] == "room_key")

    def http(self, params):
        status, _, body = request(self.service.port, "GET", "/v1/journal?" + urllib.parse.urlencode(params),
                                  token=self.admin)
        self.assertEqual(status, 200, body)
        return body

    def test_the_cli_and_the_http_journal_give_the_same_entries_for_each_filter(self):
        yesterday = (datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=1)).strftime(
            "%Y-%m-%dT%H:%M:%SZ")
        cases = [
            ("everything", [], {}),
            ("a room", ["--room", "0305"], {"room": "0305"}),
            ("a reference of a job", ["--reference", "RES-1"], {"reference": "RES-1"}),
            ("a reference of a key made with the service stopped", ["--reference", "RES-3"], {"reference": "RES-3"}),
            ("the tool as actor", ["--actor", "cli"], {"actor": "cli"}),
            ("the user through the service as actor", ["--actor", ME], {"actor": ME}),
            ("an operation", ["--operation", "key-new"], {"operation": "key-new"}),
            ("a job's operation word", ["--operation", "room_key"], {"operation": "room_key"}),
            ("a state", ["--status", "done"], {"state": "done"}),
            ("an encoder", ["--encoder", self.job["encoder"]], {"encoder": self.job["encoder"]}),
            ("a job", ["--job", str(self.job["id"])], {"job": str(self.job["id"])}),
            ("since yesterday, UTC", ["--since", yesterday], {"since": yesterday}),
            ("a room since yesterday", ["--room", "0305", "--since", yesterday], {"room": "0305", "since": yesterday}),
        ]
        for why, options, params in cases:
            with self.subTest(why):
                cli = self.json_of("journal", *options, "--limit", "500")["entries"]
                served = self.http({**params, "finished": "true", "limit": 500})["entries"]
                self.assertTrue(served, "the case finds nothing, so it compares nothing")
                self.assertEqual([identity(e) for e in cli], [identity(e) for e in reversed(served)])
        kinds = {identity(e)[0] for e in self.http({"finished": "true", "limit": 500})["entries"]}
        self.assertEqual(kinds, {"job", "entry"}, "the service's jobs and the tool's own cards, side by side")
        # Nothing before the first entry, read alike.
        self.assertEqual(self.json_of("journal", "--until", "2024-01-01T00:00Z")["entries"], [])
        self.assertEqual(self.http({"until": "2024-01-01T00:00Z"})["entries"], [])

    def test_a_refused_filter_word_is_refused_alike_naming_the_option_or_the_parameter(self):
        for options, params, word in [(["--status", "lost"], {"state": "lost"}, "state"),
                                      (["--operation", "fly"], {"operation": "fly"}, "operation"),
                                      (["--since", "2026-13-01"], {"since": "2026-13-01"}, "since"),
                                      (["--job", "0"], {"job": "0"}, "job")]:
            with self.subTest(word):
                r = self.kelbra("journal", *options)
                self.assertEqual(r.returncode, 2, r.stderr)
                status, _, body = request(self.service.port, "GET", "/v1/journal?" + urllib.parse.urlencode(params),
                                          token=self.admin)
                self.assertEqual((status, body["error"]["field"]), (400, word))
                self.assertIn(f"{options[0]} {body['error']['message']}", r.stderr)

    def follow(self, *options):
        """Every page of kelbra journal OPTIONS through its more: lines, as pasted: the entries of each."""
        pages, command = [], ["journal", *options]
        for _ in range(50):
            table = self.ok(*command).splitlines()
            pages.append(self.json_of(*command)["entries"])
            more = [line for line in table if line.startswith("more: ")]
            if not more:
                return pages
            words = shlex.split(more[0].removeprefix("more: "))
            self.assertEqual(words[0], "kelbra")
            command = words[1:]
        self.fail("the more: lines never ended")

    def test_the_more_line_pasted_reads_on_with_the_same_filters(self):
        every = [identity(e) for e in self.json_of("journal", "--room", "0305")["entries"]]
        self.assertGreaterEqual(len(every), 2)  # the key made through the service and the one made without
        back = self.follow("--room", "0305", "--limit", "1")
        self.assertEqual([len(p) for p in back if p], [1] * len(every))
        self.assertEqual([identity(e) for p in reversed(back) for e in p], every)
        on = self.follow("--room", "0305", "--after", "0", "--limit", "2")
        self.assertEqual([identity(e) for p in on for e in p], every)
        more = [line for line in self.ok("journal", "--room", "0305", "--actor", "cli", "--limit", "1").splitlines()
                if line.startswith("more: ")]
        self.assertRegex(more[0], r"^more: kelbra journal --room 0305 --actor cli --limit 1 --before \d+$")

    def forget_bulk(self):
        with sqlite3.connect(self.service.desk_journal) as db:
            db.execute("DELETE FROM entries WHERE room = 'BULK'")

    def test_csv_holds_every_entry_past_a_thousand(self):
        # 1,200 more cards written by the tool, in a room of their own. They are
        # the newest entries, so their time is now: the journal is in time order.
        with sqlite3.connect(self.service.desk_journal) as db:
            columns = [c[1] for c in db.execute("PRAGMA table_info(entries)") if c[1] != "id"]
            given = {"room": "'BULK'", "time": "strftime('%Y-%m-%dT%H:%M:%SZ', 'now')"}
            chosen = ", ".join(given.get(c, c) for c in columns)
            self.addCleanup(self.forget_bulk)
            db.execute(f"INSERT INTO entries({', '.join(columns)}) SELECT {chosen} FROM "
                       "(SELECT * FROM entries WHERE job = '' AND status = 'done' LIMIT 1), "
                       "(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) SELECT i FROM n)")
        r = subprocess.run([KELBRA, "journal", "--format", "csv"], env=self.env, cwd=self.service.dir,
                           capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = list(csv.DictReader(io.StringIO(r.stdout.decode(), newline="")))
        served, before = [], None
        while True:
            page = self.http({"finished": "true", "limit": 500, **({"before": before} if before else {})})
            served += page["entries"]
            before = page.get("next")
            if not before:
                break
        self.assertGreater(len(rows), 1200)
        self.assertEqual([("job", int(row["job"])) if row["job"] else ("entry", int(row["entry"])) for row in rows],
                         [identity(e)[:2] for e in reversed(served)])
        self.assertEqual(sum(row["room"] == "BULK" for row in rows), 1200)
        refused = self.kelbra("journal", "--format", "csv", "--limit", "10")
        self.assertEqual(refused.returncode, 2)
        self.assertIn("every entry that matches", refused.stderr)


# Each case: what is set up on the emulated encoder, then the command.
CASES = [
    ("a new key", [], ["key", "new", "--room", "0305", "--nights", "1"]),
    ("a duplicate of a room without a key", [], ["key", "duplicate", "--room", "0101"]),
    ("an unknown room", [], ["key", "new", "--room", "9999", "--nights", "1"]),
    ("nights out of range", [], ["key", "new", "--room", "0305", "--nights", "0"]),
    ("no card", ["remove"], ["key", "new", "--room", "0305", "--nights", "1"]),
    ("a read", [], ["read"]),
    ("a read without a card", ["remove"], ["read"]),
    ("a failing read-back", ["fault", "fail-next-read"], ["guest", "--lock", "0102-0304", "--nights", "1"]),
    ("a card kind", [], ["guest", "--lock", "0102-0304", "--nights", "1"]),
    ("a card type out of range", [], ["init", "--type", "7"]),
    ("an init", [], ["init", "--type", "1"]),
]


class ExitCodes(Through):
    def exit_codes(self):
        codes = {}
        for name, setup, command in CASES:
            self.ok("emulator", "reset")
            if setup:
                self.ok("emulator", *setup)
            codes[name] = self.kelbra(*command).returncode
        return codes

    def test_the_service_path_exits_as_the_direct_path(self):
        jobs_before = len(self.jobs())
        through = self.exit_codes()
        self.assertGreater(len(self.jobs()), jobs_before)
        self.assertEqual(self.service.stop(), 0)
        direct = self.exit_codes()
        self.assertEqual(through, direct)
        # The table holds every exit code, so that it compares something.
        self.assertEqual(set(direct.values()), {0, 1, 2})


class Unmapped(Through):
    roles = '"user:somebody-else" = "manager", "group:no-such-group-here" = "admin"'

    def test_a_user_without_a_role_is_refused_and_nothing_is_written(self):
        self.ok("emulator", "place")
        before = self.json_of("emulator", "state")["state"]["card"]
        self.assertIn("the key service answers but refuses this user: the user " + ME, self.kelbra("doctor").stdout)
        for command in (["key", "new", "--room", "0305", "--nights", "1"], ["read"]):
            r = self.kelbra(*command)
            self.assertEqual(r.returncode, 2, r.stderr)
            self.assertIn(f"the user {ME} of this computer has no role in [service] local_roles", r.stderr)
        self.assertEqual(self.json_of("emulator", "state")["state"]["card"], before)
        self.assertEqual(self.jobs(), [])


class MappedByGroup(Through):
    roles = f'"group:{MY_GROUP}" = "clerk"'

    def test_a_group_gives_its_role_and_no_more(self):
        self.ok("key", "new", "--room", "0305", "--nights", "1")
        self.assertEqual(self.last_entry()["actor"], ME)
        r = self.kelbra("master", "--nights", "1")  # a manager's card
        self.assertEqual(r.returncode, 2)
        self.assertIn(f"this needs the manager role; the user {ME} is a clerk", r.stderr)


if __name__ == "__main__":
    KELBRA = sys.argv.pop(1)
    unittest.main()
