"""The upgrade: `kelbra serve` started on a state folder an earlier version
left (its jobs.jsonl, killed with jobs under way, and a desk journal of
schema 3, both in upgrade/, made by that version) imports the jobs once and
migrates the desk journal, losing nothing: a request repeated after the
upgrade gets its first job back.

The fixture's times are moved to just before now, so that its idempotency
keys are still held whatever the date the test runs on.

Usage: upgrade_test.py --kelbra PATH [unittest args]
"""

import argparse
import datetime
import json
import os
import re
import sqlite3
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service_harness import Service, request  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "upgrade")
ARGS = None
STAMP = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d{3})?Z")


def moved(text, by):
    """text with every UTC stamp ("2027-01-01T20:07:19.411Z", "...:19Z") moved by the timedelta by."""
    def move(m):
        s = m.group(0)
        fmt = "%Y-%m-%dT%H:%M:%S.%fZ" if "." in s else "%Y-%m-%dT%H:%M:%SZ"
        t = datetime.datetime.strptime(s, fmt) + by
        return t.strftime("%Y-%m-%dT%H:%M:%S.") + f"{t.microsecond // 1000:03d}Z" if "." in s else t.strftime(fmt)
    return STAMP.sub(move, text)


class Upgrade(unittest.TestCase):
    def setUp(self):
        self.service = Service(ARGS.kelbra, config="[desk]\nworkstation = 'vm'\n")
        os.makedirs(self.service.state_dir, mode=0o700)
        with open(os.path.join(FIXTURE, "jobs.jsonl")) as f:
            lines = f.read()
        newest = max(datetime.datetime.strptime(s, "%Y-%m-%dT%H:%M:%S.%fZ")
                     for s in STAMP.findall(lines) if "." in s)
        by = datetime.datetime.utcnow() - datetime.timedelta(minutes=5) - newest
        self.lines = moved(lines, by)
        self.jobs_file = os.path.join(self.service.state_dir, "jobs.jsonl")
        with open(self.jobs_file, "w") as f:
            f.write(self.lines)
        with open(os.path.join(FIXTURE, "desk.sql")) as f:
            db = sqlite3.connect(self.service.desk_journal)
            db.executescript(moved(f.read(), by))
            # The fixture's writer is long gone, but its process id may belong
            # to a live process here; above any pid_max, none can.
            db.execute("UPDATE entries SET pid = 2147483647 WHERE pid != 0")
            db.commit()
            db.close()
        self.token = self.service.add_token("pms", role="clerk")

    def tearDown(self):
        self.service.close()

    def journal(self, query=""):
        status, _, page = request(self.service.port, "GET", "/v1/journal?limit=500" + query, token=self.token)
        self.assertEqual(status, 200, page)
        return page

    def test_the_jobs_are_imported_once_and_a_repeat_gets_its_first_job(self):
        entries = [json.loads(line) for line in self.lines.splitlines()]
        jobs = [e for e in entries if "job" in e]
        last = {}
        for e in jobs:
            last[e["job"]["id"]] = e["job"]
        s = self.service.start()
        self.assertIn(f"imported {len(jobs)} entries", s.run_log())
        self.assertFalse(os.path.exists(self.jobs_file))
        self.assertTrue(os.path.exists(self.jobs_file + ".imported"))

        # Every line is there, in its order, with its time; then what the
        # start made of the jobs under way: 6 was writing, 7 to 11 waited.
        page = self.journal()
        found = list(reversed(page["entries"]))
        self.assertEqual([(e["at"], e["job"]["id"], e["job"]["state"]) for e in found[:len(jobs)]],
                         [(e["at"], e["job"]["id"], e["job"]["state"]) for e in jobs])
        ends = {e["job"]["id"]: e["job"]["state"] for e in found[len(jobs):]}
        self.assertEqual(ends, {6: "interrupted", 7: "cancelled", 8: "cancelled", 9: "cancelled", 10: "cancelled",
                                11: "cancelled"})

        # A request repeated after the upgrade gets its first job back.
        first = last[1]
        repeat = {"encoder": first["encoder"], "operation": first["operation"], "params": first["params"],
                  "idempotency_key": first["idempotency_key"], "reference": first["reference"]}
        status, _, job = request(s.port, "POST", "/v1/jobs?wait=30", repeat, token=self.token)
        self.assertEqual((status, job["id"], job["state"]), (200, 1, "done"), job)
        # The same key with another request is a conflict, as before the upgrade.
        other = dict(repeat, params={"card": dict(first["params"]["card"], card_no=99)})
        status, _, answer = request(s.port, "POST", "/v1/jobs", other, token=self.token)
        self.assertEqual(status, 409, answer)
        # A new job comes after the imported ones.
        status, _, job = request(s.port, "POST", "/v1/jobs?wait=30",
                                 {"encoder": "d12c", "operation": "read_card", "params": {}}, token=self.token)
        self.assertEqual((status, job["id"]), (201, 12), job)
        # A request whose job the stop cancelled before it started runs now, under the key it was sent with.
        waited = last[7]
        resent = {"encoder": waited["encoder"], "operation": waited["operation"], "params": waited["params"],
                  "idempotency_key": waited["idempotency_key"]}
        status, _, job = request(s.port, "POST", "/v1/jobs?wait=30", resent, token=self.token)
        self.assertEqual((status, job["id"], job["state"], job["idempotency_key"]), (201, 13, "done", "Q1"), job)

        # The desk journal migrated with its entries; the write cut short is unconfirmed.
        s.stop()
        db = sqlite3.connect(s.desk_journal)
        self.assertEqual(db.execute("PRAGMA user_version").fetchone()[0], 7)
        rows = db.execute("SELECT id, status FROM entries WHERE id <= 6 ORDER BY id").fetchall()
        db.close()
        self.assertEqual(rows, [(1, "done"), (2, "done"), (3, "done"), (4, "done"), (5, "done"), (6, "unconfirmed")])

        # A second start imports nothing again.
        s.start()
        self.assertNotIn("imported", s.run_log())
        self.assertEqual(self.journal()["total"], page["total"] + 6)  # the repeat and the conflict made none


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--kelbra", required=True)
    ARGS, rest = p.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
