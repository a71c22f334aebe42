"""A full disk under the journal: `kelbra serve` keeps its journal and state
on a small tmpfs (or, where tmpfs may not be mounted, a loop file), the disk
is filled, and jobs go on arriving. A job the journal cannot take is refused
with a clear answer and reaches no encoder; once space returns the journal is
intact, takes jobs again, and every job shows what its client was told.

Needs root (mount); exits 77 (skipped) with the reason when it cannot mount.

Usage: full_disk_test.py --kelbra PATH
"""

import argparse
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from service_harness import Service  # noqa: E402
from stay import stay  # noqa: E402

SKIP = 77
BEGIN, END = stay(2, "11:00")


def issue(number):
    return {"encoder": "d12c", "operation": "issue",
            "params": {"card": {"kind": "guest", "site": 3413624, "card_no": number, "lock": "0102-0304",
                                "begin": BEGIN, "end": END}}}


def mount_small_disk(folder, megabytes):
    """A tmpfs of that size at folder, else an ext4 loop file; the command that unmounts it, or None and why."""
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={megabytes}m,mode=0700", "tmpfs", folder],
                       capture_output=True, text=True)
    if r.returncode == 0:
        return ["umount", folder], ""
    image = folder + ".img"
    steps = [["truncate", "-s", f"{megabytes}M", image], ["mkfs.ext4", "-q", "-F", image],
             ["mount", "-o", "loop", image, folder]]
    for step in steps:
        s = subprocess.run(step, capture_output=True, text=True)
        if s.returncode != 0:
            return None, f"tmpfs: {r.stderr.strip()}; loop file: {' '.join(step)}: {s.stderr.strip()}"
    return ["umount", folder], ""


def fill(folder):
    """Writes a file until the disk is full; its path."""
    path = os.path.join(folder, "filler")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        for size in (1 << 20, 65536, 4096, 1):  # down to the last bytes
            try:
                while True:
                    os.write(fd, b"\0" * size)
            except OSError:
                pass
    finally:
        os.close(fd)
    return path


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--kelbra", required=True)
    args = p.parse_args()
    disk = tempfile.mkdtemp(prefix="kelbra-full-disk-")
    unmount, why = mount_small_disk(disk, 8)
    if unmount is None:
        print(f"skipped: no small disk to fill could be mounted here ({why})")
        shutil.rmtree(disk, ignore_errors=True)
        sys.exit(SKIP)
    s = None
    failures = []
    try:
        s = Service(args.kelbra)
        s.state_dir = os.path.join(disk, "state")
        database = os.path.join(disk, "journal.sqlite")
        with open(s.config, "w") as f:
            f.write(f"[hotel]\nsite = 3413624\n[journal]\npath = '{database}'\n")
        token = s.add_token("pms", role="clerk")
        support = s.add_token("support")  # the emulator's controls
        s.start()
        told = {}  # job id -> the state its client was told

        def send(n):
            status, _, job = s.request("POST", "/v1/jobs?wait=30", dict(issue(n), idempotency_key=f"d{n}"),
                                       token=token)
            if status in (200, 201):
                told[job["id"]] = job["state"]
            return status, job

        def card():
            state = s.emulator_state(support, "d12c")
            return state["card"] and state["card"]["image"]

        for n in range(1, 4):
            status, job = send(n)
            if (status, job["state"]) != (201, "done"):
                failures.append(f"before the disk was full: {status} {job}")

        filler = fill(disk)
        refused = None
        for n in range(4, 240):
            before = card()
            status, answer = send(n)
            if status == 503:
                refused = (n, answer)
                if card() != before:
                    failures.append(f"the refused job {n} changed the card on the encoder")
                if "disk" not in answer["error"]["message"]:
                    failures.append(f"the refusal does not say what to check: {answer}")
                break
            if status not in (200, 201):
                failures.append(f"job {n}: {status} {answer}")
        if refused is None:
            failures.append("no job was refused on a full disk")
        status, _, health = s.request("GET", "/healthz")
        if status != 200:
            failures.append(f"the service did not stay up on a full disk: {status} {health}")

        os.remove(filler)
        status, job = send(250)
        if (status, job.get("state")) != (201, "done"):
            failures.append(f"once space returned, a job was not taken: {status} {job}")
        s.stop()
        s.start()  # what a restart makes of the jobs under way when the disk was full
        s.stop()

        db = sqlite3.connect(database)
        integrity = db.execute("PRAGMA integrity_check").fetchall()
        if integrity != [("ok",)]:
            failures.append(f"integrity_check: {integrity}")
        last = dict(db.execute("SELECT j.id, h.state FROM jobs j JOIN job_history h ON h.seq = j.last").fetchall())
        db.close()
        for job_id, state in told.items():
            if last.get(job_id) != state:
                failures.append(f"job {job_id}: its client was told {state}, the journal shows {last.get(job_id)}")
        print(f"{len(told)} jobs answered; refused at job {refused[0] if refused else None}")
    finally:
        if s is not None:
            s.close()
        subprocess.run(unmount, capture_output=True)
        shutil.rmtree(disk, ignore_errors=True)
        if os.path.exists(disk + ".img"):
            os.remove(disk + ".img")
    for f in failures:
        print("FAIL:", f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
