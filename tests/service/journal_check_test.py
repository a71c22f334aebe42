"""The journal's check at start, on `kelbra serve` and real files.

After a clean stop the service answers at once and checks its journal while
it serves: a sound one takes jobs throughout; a damaged one (a page of the
file overwritten) refuses every new job from then on with the way out, and
health, readiness, /v1/service, the metrics and the log say so, while the
process runs on. After an unclean stop (SIGKILL) the check comes first: a
damaged journal is refused at start, as before.

Usage: journal_check_test.py --kelbra PATH
"""

import argparse
import datetime
import json
import os
import shutil
import signal
import sqlite3
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from service_harness import Service  # noqa: E402
from stay import stay  # noqa: E402

KELBRA = None
BEGIN, END = stay(2, "11:00")
JOBS = 1000  # in the journal before the start under test


def issue(number):
    return {"encoder": "d12c", "operation": "issue",
            "params": {"card": {"kind": "guest", "site": 3413624, "card_no": number, "lock": "0102-0304",
                                "begin": BEGIN, "end": END}}}


def unkeyed(value):
    """A job's text without its idempotency key: a copy is not the client's request again."""
    if isinstance(value, dict):
        return {k: unkeyed(v) for k, v in value.items() if k != "idempotency_key"}
    return value


def grow(database, jobs, at=None):
    """The journal's first job copied, without its key, until it holds that many jobs, as the service writes
    them; at: the copies' time (UTC text), else the first job's."""
    db = sqlite3.connect(database)
    with db:
        rows = db.execute("SELECT at, state, finished, encoder, operation, actor, reference, room, entry "
                          "FROM job_history WHERE job = 1 ORDER BY seq").fetchall()
        created = db.execute("SELECT created FROM jobs WHERE id = 1").fetchone()[0]
        first = db.execute("SELECT MAX(id) FROM jobs").fetchone()[0] + 1
        for job in range(first, jobs + 1):
            last = None
            for when, state, finished, encoder, operation, actor, reference, room, entry in rows:
                text = json.dumps(dict(unkeyed(json.loads(entry)), id=job))
                last = db.execute("INSERT INTO job_history(at, job, state, finished, encoder, operation, actor, "
                                  "reference, room, entry) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                  (at or when, job, state, finished, encoder, operation, actor, reference, room,
                                   text)).lastrowid
            db.execute("INSERT INTO jobs(id, finished, created, keyed, last) VALUES (?, 1, ?, 0, ?)",
                       (job, created, last))
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()


def damage(database):
    """The first bytes of the room index's root page overwritten: no b-tree page any more."""
    db = sqlite3.connect(database)
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")  # no newer copy of the page in the log
    root = db.execute("SELECT rootpage FROM sqlite_schema WHERE name = 'job_history_by_room'").fetchone()[0]
    page = db.execute("PRAGMA page_size").fetchone()[0]
    db.close()
    with open(database, "r+b") as f:
        f.seek((root - 1) * page)
        f.write(b"\x5a" * 64)


def poll(what, timeout=30):
    """what() until it is true, for at most timeout seconds; its last value."""
    deadline = time.monotonic() + timeout
    while True:
        got = what()
        if got or time.monotonic() > deadline:
            return got
        time.sleep(0.02)


class JournalCheck(unittest.TestCase):
    def setUp(self):
        self.service = Service(KELBRA)
        self.clerk = self.service.add_token("pms", role="clerk")
        self.admin = self.service.add_token("support")
        self.service.start()
        status, _, job = self.send(1)
        self.assertEqual((status, job["state"]), (201, "done"), job)

    def tearDown(self):
        self.service.close()
        shutil.rmtree(self.service.dir, ignore_errors=True)

    def send(self, n):
        return self.service.request("POST", "/v1/jobs?wait=30", dict(issue(n), idempotency_key=f"c{n}"),
                                    token=self.clerk)

    def journal_check(self):
        status, _, health = self.service.request("GET", "/healthz")
        self.assertEqual((status, health["status"]), (200, "live"), "the service runs whatever the check finds")
        return health["journal"]

    def restart_after(self, clean, damaged, keep_days=0):
        """Stops the service (SIGTERM, or SIGKILL for an unclean stop), grows its journal (with jobs older than
        keep_days when given, and that retention set), maybe damages it, and starts it again; whether it
        started."""
        if clean:
            self.assertEqual(self.service.stop(), 0)
        else:
            self.service.process.send_signal(signal.SIGKILL)
            self.service.process.wait(30)
        old = None
        if keep_days:
            with open(self.service.config) as f:
                text = f.read()
            if "keep_days" not in text:
                with open(self.service.config, "w") as f:
                    f.write(text.replace("[journal]\n", f"[journal]\nkeep_days = {keep_days}\n", 1))
            when = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=keep_days + 1)
            old = when.strftime("%Y-%m-%dT%H:%M:%S.000Z")
        grow(self.service.desk_journal, JOBS, old)
        if damaged:
            damage(self.service.desk_journal)
        try:
            self.service.start()
            return True
        except RuntimeError:
            return False

    def test_a_sound_journal_after_a_clean_stop_takes_jobs_while_it_is_checked(self):
        self.assertTrue(self.restart_after(clean=True, damaged=False), self.service.log_text())
        status, _, job = self.send(2)
        self.assertEqual((status, job["state"]), (201, "done"), job)
        self.assertEqual(poll(lambda: self.journal_check() == "passed"), True)
        self.assertIn("checked while serving, sound", self.service.run_log())
        self.assertNotIn("before starting", self.service.run_log())
        status, _, job = self.send(3)
        self.assertEqual((status, job["state"]), (201, "done"), job)

    def test_a_damaged_journal_after_a_clean_stop_starts_then_refuses_every_new_job_with_the_way_out(self):
        self.assertTrue(self.restart_after(clean=True, damaged=True), self.service.log_text())
        self.assertEqual(poll(lambda: self.journal_check() == "failed"), True, self.service.run_log())
        before = self.service.emulator_state(self.admin, "d12c")["card"]
        status, _, answer = self.send(2)
        self.assertEqual(status, 503, answer)
        message = answer["error"]["message"]
        for words in ("damaged", "backup", "docs/journal.md"):
            self.assertIn(words, message)
        self.assertEqual(self.service.emulator_state(self.admin, "d12c")["card"], before, "nothing reached the card")
        status, _, job = self.send(1)
        self.assertEqual((status, job["id"]), (200, 1), "a repeated key still gets its first job")
        status, _, ready = self.service.request("GET", "/readyz")
        self.assertEqual((status, ready.get("down")), (503, ["journal"]))
        _, _, info = self.service.request("GET", "/v1/service", token=self.admin)
        self.assertEqual(info["journal"], {"check": "failed", "message": message})
        _, _, metrics = self.service.request("GET", "/metrics", token=self.admin)
        self.assertIn('kelbra_journal_check{state="failed"} 1', metrics)
        self.assertIn(" error kelbra serve: " + message + "\n", self.service.run_log())
        _, _, page = self.service.request("GET", "/v1/journal?limit=5", token=self.admin)
        self.assertTrue(page["entries"], "the journal is still read")
        self.assertIsNone(self.service.process.poll())

    def test_retention_waits_for_the_check_and_never_runs_on_a_damaged_journal(self):
        for damaged in (False, True):
            with self.subTest(damaged=damaged):
                self.assertTrue(self.restart_after(clean=True, damaged=damaged, keep_days=2), self.service.log_text())
                checked = "failed" if damaged else "passed"
                self.assertEqual(poll(lambda: self.journal_check() == checked), True, self.service.run_log())
                if not damaged:
                    self.assertTrue(poll(lambda: "retention removed" in self.service.run_log()), self.service.run_log())
                    log = self.service.run_log()
                    self.assertLess(log.index("checked while serving"), log.index("retention removed"))
                else:
                    self.assertNotIn("retention removed", self.service.run_log())

    def test_a_damaged_journal_after_an_unclean_stop_is_refused_at_start(self):
        self.assertFalse(self.restart_after(clean=False, damaged=True), self.service.log_text())
        log = self.service.run_log()
        self.assertIn("ended without closing it", log)
        for words in ("damaged", "backup", "docs/journal.md"):
            self.assertIn(words, log)
        self.assertNotEqual(self.service.process.returncode, 0)

    def test_a_sound_journal_after_an_unclean_stop_is_checked_first_then_the_next_start_is_clean(self):
        self.assertTrue(self.restart_after(clean=False, damaged=False), self.service.log_text())
        log = self.service.run_log()
        self.assertLess(log.index("checked, sound"), log.index("listening on"), "checked before it answers")
        self.assertEqual(self.journal_check(), "passed")
        self.assertTrue(self.restart_after(clean=True, damaged=False), self.service.log_text())
        self.assertNotIn("before starting", self.service.run_log(), "the check put the unclean stop right")


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--kelbra", required=True)
    args, rest = p.parse_known_args()
    KELBRA = args.kelbra
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
