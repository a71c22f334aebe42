"""One owner per encoder, end to end on the emulated encoder: two, four and
eight `kelbra key new` at once, then the same beside a running `kelbra serve`.
Every key is written and journalled once, or refused (exit 3) with its owner
named; no mismatch, no failed entry for a key a card holds. A second service
on one state folder, or on the same encoder, does not start.

Usage: owner_test.py <kelbra binary>
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "service"))
from service_harness import Service  # noqa: E402

KELBRA = ""
IN_USE = 3
ROOMS = [f"{floor:02d}{n:02d}" for floor in (1, 2, 3) for n in range(1, 5)]
SERVICE_ROOMS = ROOMS[8:10]  # the service's, while the tool tries the first eight
ROOMS_CSV = "room,lock,building,floor\n" + "".join(f"{r},01{r[:2]}-00{r[2:]},Main,{int(r[:2])}\n" for r in ROOMS)
HELD = re.compile(r"The D12C encoder \(emulated\) is in use by (kelbra [a-z ]+), pid (\d+): nothing was sent to it")
DESK = '[desk]\nencoder = "d12c"\nworkstation = "FRONT1"\n'


def race(env, cwd, rooms):
    """`kelbra --json key new` for each room, all started before any is waited for: [(room, pid, result)]."""
    procs = [(room, subprocess.Popen([KELBRA, "--json", "key", "new", "--room", room, "--nights", "1"], env=env,
                                     cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
             for room in rooms]
    out = []
    for room, p in procs:
        stdout, stderr = p.communicate(timeout=60)
        out.append((room, p.pid, p.returncode, stdout, stderr))
    return out


class OwnerCase(unittest.TestCase):
    def kelbra(self, *args):
        return subprocess.run([KELBRA, *args], env=self.env, cwd=self.cwd, capture_output=True, text=True,
                              timeout=60)

    def ok(self, *args):
        r = self.kelbra(*args)
        self.assertEqual(r.returncode, 0, f"kelbra {' '.join(args)}\n{r.stderr}")
        return r.stdout

    def journal(self):
        # The desk's own entries, those of the service's jobs too (kelbra journal lists the jobs as jobs).
        return [json.loads(line) for line in self.ok("journal", "export").splitlines()]

    def card(self):
        return json.loads(self.ok("--json", "--encoder", "d12c", "emulator", "state"))["state"]["card"]["image"]

    def check_round(self, results, before, owners):
        """Each key written is journalled once and done; each refusal names one of owners and left no entry."""
        entries = [e for e in self.journal() if e["id"] > before]
        self.assertEqual([e for e in entries if e["status"] != "done" or e["failure"]], [])
        written = 0
        for room, pid, rc, stdout, stderr in results:
            mine = [e for e in entries if e["room"] == room]
            if rc == 0:
                written += 1
                issued = json.loads(stdout)
                self.assertEqual([e["id"] for e in mine], [issued["entry"]], room)
                self.assertTrue(mine[0]["verified"])
                self.assertEqual(mine[0]["image"], issued["card"]["image"])
            else:
                self.assertEqual(rc, IN_USE, stderr)
                m = HELD.search(stderr)
                self.assertIsNotNone(m, stderr)
                self.assertIn((m.group(1), int(m.group(2))), owners(pid), stderr)
                self.assertEqual(json.loads(stdout)["error"]["failure"], "in-use")
                self.assertEqual(mine, [], room)
        self.assertNotIn("mismatch", json.dumps(entries))
        return written


class Processes(OwnerCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.cwd = Path(self.dir.name)
        (self.cwd / "kelbra.toml").write_text('[hotel]\nsite = 3413624\n' + DESK + '[journal]\npath = "journal.sqlite"\n')
        (self.cwd / "rooms.csv").write_text(ROOMS_CSV)
        self.env = dict(os.environ, KELBRA_EMULATOR_DIR=str(self.cwd / "emulator"),
                        KELBRA_CONFIG=str(self.cwd / "kelbra.toml"), XDG_DATA_HOME=str(self.cwd / "data"),
                        XDG_STATE_HOME=str(self.cwd / "state"))
        self.ok("emulator", "reset")
        self.ok("rooms", "import", "rooms.csv")

    def tearDown(self):
        self.dir.cleanup()

    def test_two_four_and_eight_processes_each_write_once_or_are_refused_with_the_owner_named(self):
        for n in (2, 4, 8):
            for attempt in range(3):
                with self.subTest(processes=n, attempt=attempt):
                    before = max([e["id"] for e in self.journal()], default=0)
                    results = race(self.env, self.cwd, ROOMS[:n])
                    pids = {pid for _, pid, *_ in results}
                    written = self.check_round(results, before,
                                               lambda me: {("kelbra key new", p) for p in pids - {me}})
                    self.assertGreaterEqual(written, 1)
                    # The card holds the last key written.
                    last = max((e for e in self.journal() if e["id"] > before), key=lambda e: e["id"])
                    self.assertEqual(self.card(), last["image"])


class BesideTheService(OwnerCase):
    def setUp(self):
        self.service = Service(KELBRA, config=DESK).start()
        self.addCleanup(self.service.close)
        self.token = self.service.add_token("front1")
        self.env = dict(self.service.env, KELBRA_CONFIG=self.service.config)
        self.cwd = self.service.dir
        status, _, body = self.service.request("PUT", "/v1/rooms", {"csv": ROOMS_CSV}, token=self.token)
        self.assertEqual(status, 200, body)

    def test_cli_processes_are_refused_naming_the_service_while_its_jobs_are_written_once(self):
        serve = ("kelbra serve", self.service.process.pid)
        for n in (2, 4, 8):
            with self.subTest(processes=n):
                before = max([e["id"] for e in self.journal()], default=0)
                jobs = []

                def service_keys():
                    for room in SERVICE_ROOMS:
                        jobs.append(self.service.request(
                            "POST", "/v1/jobs?wait=30",
                            {"encoder": "d12c", "operation": "room_key",
                             "params": {"room": room, "action": "new", "nights": 1}},
                            token=self.token))

                t = threading.Thread(target=service_keys)
                t.start()
                results = race(self.env, self.cwd, ROOMS[:n])
                t.join(60)
                self.assertFalse(t.is_alive())
                self.assertEqual([rc for _, _, rc, *_ in results], [IN_USE] * n)
                self.check_round(results, before, lambda me: {serve})
                self.assertEqual([(s, j["state"]) for s, _, j in jobs], [(201, "done")] * 2, jobs)
                entries = [e for e in self.journal() if e["id"] > before]
                self.assertEqual(sorted(e["job"] for e in entries), sorted(j["id"] for _, _, j in jobs))
                self.assertEqual(self.card(), max(entries, key=lambda e: e["id"])["image"])
        # Once the service is gone, the encoder is the tool's again, at once: a
        # holder killed without a word lets go all the same.
        self.service.kill()
        self.ok("read")

    def test_a_second_service_on_the_state_folder_or_the_encoder_does_not_start(self):
        pid = self.service.process.pid
        second = subprocess.run([KELBRA, "serve", "--port", "0", *self.service.common()], env=self.service.env,
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(second.returncode, IN_USE, second.stderr)
        self.assertIn(f"is in use by kelbra serve, pid {pid}: one key service runs per state folder", second.stderr)
        self.assertNotIn("ready", second.stderr)
        other = os.path.join(self.service.dir, "other-state")
        third = subprocess.run([KELBRA, "serve", "--port", "0", "--config", self.service.config, "--state-dir", other],
                               env=self.service.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(third.returncode, IN_USE, third.stderr)
        self.assertIn(f"encoder (emulated) is in use by kelbra serve, pid {pid}", third.stderr)
        self.assertNotIn("ready", third.stderr)
        # A command that bypasses the service is told how to go through it.
        direct = self.kelbra("--direct", "read")
        self.assertEqual(direct.returncode, IN_USE, direct.stderr)
        self.assertIn(f"in use by kelbra serve, pid {pid}: nothing was sent to it. Leave out --direct and give the "
                      "service's configuration (--config)", direct.stderr)
        # The doctor names the holder without asking the encoder.
        doctor = self.kelbra("doctor")
        self.assertEqual(doctor.returncode, 0, doctor.stdout + doctor.stderr)
        self.assertRegex(doctor.stdout, rf"d12c +not asked: The D12C encoder \(emulated\) is in use by kelbra serve, "
                                        rf"pid {pid}")
        # The first one runs on as before.
        status, _, _ = self.service.request("GET", "/v1/service", token=self.token)
        self.assertEqual(status, 200)


if __name__ == "__main__":
    KELBRA = sys.argv.pop(1)
    unittest.main(verbosity=2)
