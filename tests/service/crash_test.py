"""What the journal must hold when `kelbra serve` is killed (SIGKILL) at
random points of 200 mixed jobs on two emulated encoders: keyed HTTP issues
and reads, and FIAS room keys. The HTTP clients send again what had no
answer, with the same key, as a PMS does. After the last run:

- the database passes PRAGMA integrity_check;
- every card that may exist is journalled done or unconfirmed: every job that
  reached its encoder has its desk entry, none left pending;
- no job ran twice: one processing entry a job at most, and one job that ran
  a key at most;
- no idempotency key is lost: each key answers the job its client was told.

The kill points come from a seed (printed; --seed repeats a run).

Usage: crash_test.py --kelbra PATH [--seed N] [--jobs 200]
"""

import argparse
import datetime
import json
import os
import random
import sqlite3
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "fias"))
import pms  # noqa: E402
from service_harness import Service, request  # noqa: E402
from stay import stay  # noqa: E402

ROOMS = [("0305", "0102-0304"), ("0306", "0102-0305"), ("0307", "0102-0306")]
BEGIN, END = stay(2, "11:00")


class Desk:
    """kelbra serve on the desk layer: encoders d12 and FRONT1 (a d12c, the FIAS workstation)."""

    def __init__(self, kelbra):
        self.fias_port = pms.free_port()
        self.service = Service(kelbra)
        self.database = os.path.join(self.service.dir, "journal.sqlite")
        with open(self.service.config, "w") as f:
            f.write("[service.encoders]\nd12 = \"d12\"\nFRONT1 = \"d12c\"\n\n"
                    "[hotel]\nsite = 3413624\ncheck_out = \"11:00\"\n\n"
                    f"[journal]\npath = '{self.database}'\n\n[workstations]\nFRONT1 = \"d12c\"\n\n"
                    f"[fias]\nrole = \"server\"\nport = {self.fias_port}\nalive_seconds = 2\n"
                    "silence_seconds = 6\nbusy_wait_seconds = 2\n")
        self.token = self.service.add_token("crash", role="admin")
        self.lock = threading.Lock()
        self.port = None  # while a run is up

    def start(self):
        self.service.start()
        with self.lock:
            self.port = self.service.port

    def kill(self):
        with self.lock:
            self.port = None
        self.service.kill()

    def current_port(self):
        with self.lock:
            return self.port


def http_client(desk, jobs, answers, stop):
    """Sends each job until it has an answer, with its idempotency key, whatever the service does meanwhile."""
    for key, body in jobs:
        while not stop.is_set():
            port = desk.current_port()
            if port is None:
                time.sleep(0.02)
                continue
            try:
                status, _, job = request(port, "POST", "/v1/jobs?wait=30", dict(body, idempotency_key=key),
                                         token=desk.token, timeout=35)
            except (OSError, ValueError):
                time.sleep(0.02)  # killed meanwhile: the same again
                continue
            if status in (200, 201) and job["state"] not in ("pending", "processing"):
                answers[key] = job
                break
            time.sleep(0.02)  # 503 while stopping, or a wait cut short


def fias_client(desk, count, answers, stop):
    """Room keys over FIAS, one at a time; a request whose link dropped is not sent again (FIAS has no key)."""
    departure = (datetime.date.today() + datetime.timedelta(days=2)).strftime("%y%m%d")
    sent = 0
    link = None
    while sent < count and not stop.is_set():
        port = desk.current_port()
        if port is None:
            link = None
            time.sleep(0.02)
            continue
        try:
            if link is None:
                link = pms.connect(desk.fias_port, timeout=5)
                link.handshake()
            room = ROOMS[sent % len(ROOMS)][0]
            reservation = f"F{sent:03d}"
            sent += 1
            ka = link.request("KR", {"WS": "FRONT1", "RN": room, "KT": "N", "K#": "1", "GD": departure,
                                     "DT": "11:00", "G#": reservation, "GN": "Crash"}, timeout=30)
            answers[reservation] = ka["AS"]
        except (OSError, AssertionError, pms.LinkClosed, TimeoutError):
            link = None
            time.sleep(0.05)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--kelbra", required=True)
    p.add_argument("--seed", type=int, default=None)
    p.add_argument("--jobs", type=int, default=200)
    args = p.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    print(f"seed {seed}", flush=True)
    rng = random.Random(seed)

    desk = Desk(args.kelbra)
    failures = []
    try:
        desk.start()
        csv = "room,lock\n" + "".join(f"{room},{lock}\n" for room, lock in ROOMS)
        status, _, imported = desk.service.request("PUT", "/v1/rooms", {"csv": csv}, token=desk.token)
        assert status == 200, imported

        # Three HTTP clients (issues on both encoders, reads on FRONT1) and a FIAS client.
        fias_jobs = args.jobs // 5
        http_jobs = args.jobs - fias_jobs
        lists = [[] for _ in range(3)]
        for n in range(http_jobs):
            if n % 4 == 3:
                body = {"encoder": "FRONT1", "operation": "read_card", "params": {}}
            else:
                encoder = "d12" if n % 8 == 0 else "FRONT1"
                body = {"encoder": encoder, "operation": "issue",
                        "params": {"card": {"kind": "guest", "site": 3413624, "card_no": n % 200, "lock": "0102-0304",
                                            "begin": BEGIN, "end": END}}}
            lists[n % 3].append((f"k{n:04d}", body))
        http_answers, fias_answers = {}, {}
        stop = threading.Event()
        clients = [threading.Thread(target=http_client, args=(desk, jobs, http_answers, stop)) for jobs in lists]
        clients.append(threading.Thread(target=fias_client, args=(desk, fias_jobs, fias_answers, stop)))
        for c in clients:
            c.start()

        # Killed at random moments while the clients go on, then started again.
        kills = 0
        deadline = time.monotonic() + 240
        while any(c.is_alive() for c in clients) and time.monotonic() < deadline:
            time.sleep(rng.uniform(0.05, 0.8))
            if not any(c.is_alive() for c in clients):
                break
            desk.kill()
            kills += 1
            time.sleep(rng.uniform(0.0, 0.2))
            desk.start()
        stop.set()
        for c in clients:
            c.join(60)
        print(f"{kills} kills; {len(http_answers)} HTTP jobs and {len(fias_answers)} FIAS requests answered",
              flush=True)
        if len(http_answers) != http_jobs:
            failures.append(f"only {len(http_answers)} of {http_jobs} keyed jobs got an answer in time")
        if kills < 3:
            failures.append(f"only {kills} kills: the run proves little")

        # No key lost: each answers the job its client was told, as it ended.
        for key, told in http_answers.items():
            lists_body = next(b for jobs in lists for k, b in jobs if k == key)
            status, _, job = desk.service.request("POST", "/v1/jobs?wait=30", dict(lists_body, idempotency_key=key),
                                                  token=desk.token)
            if (status, job.get("id")) != (200, told["id"]):
                failures.append(f"key {key}: told job {told['id']}, now {status} {job}")
        desk.service.stop()

        db = sqlite3.connect(desk.database)
        integrity = db.execute("PRAGMA integrity_check").fetchall()
        if integrity != [("ok",)]:
            failures.append(f"integrity_check: {integrity}")
        history = [(job, state, json.loads(entry)) for job, state, entry in
                   db.execute("SELECT job, state, entry FROM job_history ORDER BY seq")]
        desk_entries = db.execute("SELECT job, status FROM entries WHERE job <> ''").fetchall()
        pending = db.execute("SELECT id, job FROM entries WHERE status = 'pending'").fetchall()
        db.close()

        # No job ran twice; a key ran one job at most.
        processing = {}
        ran_by_key = {}
        last = {}
        for job, state, entry in history:
            last[job] = entry
            if state == "processing":
                processing[job] = processing.get(job, 0) + 1
                if entry.get("idempotency_key"):
                    ran_by_key.setdefault((entry["actor"], entry["idempotency_key"]), set()).add(job)
        ends = {}
        for entry in last.values():
            ends[entry["state"]] = ends.get(entry["state"], 0) + 1
        print(f"{len(last)} jobs ended: {dict(sorted(ends.items()))}", flush=True)
        failures += [f"job {job} was processing {n} times" for job, n in processing.items() if n > 1]
        failures += [f"key {key} ran jobs {sorted(jobs)}" for key, jobs in ran_by_key.items() if len(jobs) > 1]

        # Every card that may exist is journalled: no desk entry left pending, and
        # every job that reached an encoder with a card operation has its entry,
        # done, failed or unconfirmed.
        if pending:
            failures.append(f"desk entries left pending: {pending}")
        by_job = {}
        for job, status in desk_entries:
            by_job.setdefault(int(job), []).append(status)
        for job in processing:
            entry = last[job]
            if entry["operation"] not in ("issue", "room_key", "read_card"):
                continue
            statuses = by_job.get(job, [])
            if entry["state"] == "interrupted":
                if not statuses or not all(s in ("done", "failed", "unconfirmed") for s in statuses):
                    failures.append(f"interrupted job {job} ({entry['operation']}) has desk entries {statuses}")
            elif entry["state"] == "done" and "done" not in statuses:
                failures.append(f"done job {job} ({entry['operation']}) has desk entries {statuses}")
    finally:
        desk.service.close()

    for f in failures[:40]:
        print("FAIL:", f)
    if failures:
        print(f"{len(failures)} failures (seed {seed})")
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
