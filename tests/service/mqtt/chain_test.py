#!/usr/bin/env python3
"""A chain end to end: one Mosquitto broker, 20 desks (`kelbra serve`, each
with its own emulated encoders and state folder) and a PMS client sending
1,000 signed key requests over them, with faults in the same run: the broker
restarted, a desk killed (kill -9) and restarted, a request redelivered on
purpose, and unsigned, wrongly signed, replayed, stale and expired requests.

Checks: every request answered, each by one job on the right desk (in that
desk's journal, its card on that desk's encoder), none issued twice; every
refusal answered and journalled, none reaching an encoder.

    chain_test.py --kelbra build/native/tools/kelbra/kelbra [--desks 20] [--requests 1000]

Exit 0 passed, 1 failed, 77 skipped (no mosquitto or paho; under CI a failure).
"""
from __future__ import annotations

import argparse
import os
import shutil
import sys
import tempfile
import threading
import time
from collections import Counter, defaultdict
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent))

SITE = "berlin"
RETRY_SECONDS = 8  # the PMS sends a request again, byte for byte, when it has no answer by then


from chain import Broker, Desk, Failures, require  # noqa: E402

require("chain", ["mosquitto", "mosquitto_passwd"])
from pms import Pms, envelope, sign  # noqa: E402
from stay import stay  # noqa: E402

BEGIN, END = stay(2)


def card(desk_index: int, i: int) -> dict:
    # The desk's number is the lock's floor, so a card on the wrong desk shows.
    return {"card": {"kind": "guest", "site": 3413624, "card_no": i % 256, "lock": f"01{desk_index:02d}-03{i % 90 + 1:02d}",
                     "begin": BEGIN, "end": END}}


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--kelbra", required=True, type=lambda p: Path(p).resolve())
    ap.add_argument("--desks", type=int, default=20)
    ap.add_argument("--requests", type=int, default=1000)
    ap.add_argument("--window", type=int, default=8, help="requests in flight per desk")
    ap.add_argument("--work", type=Path)
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    args = ap.parse_args()
    if args.desks < 4:
        ap.error("--desks must be 4 or more: three refusals go to a desk each")
    work = args.work or Path(tempfile.mkdtemp(prefix="kelbra-chain-"))
    started = time.monotonic()
    fail = Failures()

    key, night_key = os.urandom(32), os.urandom(32)
    names = [f"d{n:02d}" for n in range(1, args.desks + 1)]
    broker = Broker(work / "broker", SITE, names, ["pms"])
    desks = {n: Desk(args.kelbra, work / n, broker, SITE, n, {"pms": key, "night": night_key}) for n in names}
    pms = Pms("127.0.0.1", broker.port, "pms", key, username="pms", password=broker.password)
    killed = names[min(6, len(names) - 1)]
    crashed = True
    try:
        broker.start()
        for d in desks.values():
            d.start()
        pms.start()
        for n in names:
            pms.wait_status(SITE, n, "online", 30)
        print(f"chain: broker on {broker.port}, {len(names)} desks online after {time.monotonic() - started:.1f} s")

        # -- the load, with the faults in between
        plan = [(names[i % len(names)], i) for i in range(args.requests)]
        rid_of: dict[int, str] = {}
        desk_of: dict[str, str] = {}
        sent_while_down: list[str] = []
        expired_rid = None
        desk_down = threading.Event()

        in_flight: dict[str, list[str]] = {n: [] for n in names}
        resent = [0]

        def outstanding(n: str) -> int:
            in_flight[n] = [r for r in in_flight[n] if not pms.answered(r)]
            return len(in_flight[n])

        def resend_unanswered(rids) -> None:
            """What a PMS does: the same message again when it has no answer after a while."""
            now = time.monotonic()
            for r in rids:
                if not pms.answered(r) and now - pms.sent[r].last_sent > RETRY_SECONDS:
                    pms.resend(r)
                    resent[0] += 1

        def restart_killed() -> None:
            time.sleep(3)
            desks[killed].start()
            desk_down.clear()

        restarter = None
        for desk, i in plan:
            if i == args.requests // 4:
                print(f"chain: restarting the broker after {i} requests")
                broker.restart(1.0)
            if i == args.requests // 2:
                print(f"chain: kill -9 of desk {killed} after {i} requests")
                desks[killed].kill()
                desk_down.set()
                # Served on return only if still wanted: this one says so for 1 s.
                now = int(time.time())
                expired_rid = pms.request(SITE, killed, "card:issue", card(names.index(killed) + 1, 9999),
                                          request_id="expires-soon", timestamp=now, expires=now + 1)
                restarter = threading.Thread(target=restart_killed)
                restarter.start()
            # A window per desk, so no desk's queue overflows; a desk that is down has none.
            deadline = time.monotonic() + 60
            while (not (desk == killed and desk_down.is_set()) and outstanding(desk) >= args.window
                   and time.monotonic() < deadline):
                resend_unanswered(in_flight[desk])
                time.sleep(0.002)
            rid = pms.request(SITE, desk, "card:issue", card(names.index(desk) + 1, i), request_id=f"r{i:05d}-{desk}")
            rid_of[i] = rid
            desk_of[rid] = desk
            in_flight[desk].append(rid)
            if desk == killed and desk_down.is_set():
                sent_while_down.append(rid)
        if restarter:
            restarter.join()

        # -- every request answered; the PMS sends again what has no answer after a while
        deadline = time.monotonic() + 180
        while time.monotonic() < deadline:
            missing = [r for r in desk_of if not pms.answered(r)]
            if not missing:
                break
            resend_unanswered(missing)
            time.sleep(0.2)
        retries = resent[0]
        missing = [r for r in desk_of if not pms.answered(r)]
        fail.check(not missing, f"{len(missing)} requests never answered: {missing[:5]}")
        print(f"chain: {len(desk_of)} requests answered after {time.monotonic() - started:.1f} s "
              f"({retries} sent again after {RETRY_SECONDS} s without an answer)")

        # -- a redelivery on purpose: the very message again
        again = rid_of[3]
        first = pms.wait(again)
        pms.resend(again)
        pms.wait_until(lambda: len(pms.replies[again]) >= 2, 20)
        second = pms.replies[again][-1].body
        fail.check(second.get("repeated") is True, f"the redelivered {again} is not marked repeated: {second}")
        fail.check((second.get("job") or {}).get("id") == (first.body.get("job") or {}).get("id"),
                   f"the redelivered {again} names another job: {second.get('job')}")

        # -- refusals: each answered, never a job. A signed request's refusal is journalled on its own; those before
        # a signature held are answered once a minute per claimed client and journalled as that minute's count, so
        # each of those goes to a desk of its own here.
        target = names[1]
        now = int(time.time())

        def topic_of(desk: str) -> str:
            return pms.topic(SITE, desk, "card:issue")

        def raw(rid: str, desk: str, body: str, signature: str | None) -> str:
            pms.publish_raw(topic_of(desk), envelope(body, signature), rid)
            return rid

        params = card(2, 1)
        body = {rid: pms.body(rid, params) for rid in ("unsigned-1", "badsig-1", "otherdesk-1")}
        answered_body = pms.body(rid_of[1], params)  # r00001 went to names[1]: its id, signed anew
        stale_body = pms.body("stale-1", params, timestamp=now - 1000)
        unverified = {
            raw("unsigned-1", names[1], body["unsigned-1"], None): (names[1], "unsigned"),
            raw("badsig-1", names[2], body["badsig-1"], sign(night_key, topic_of(names[2]), body["badsig-1"])):
                (names[2], "bad-signature"),
            raw("otherdesk-1", names[3], body["otherdesk-1"], sign(key, topic_of(names[0]), body["otherdesk-1"])):
                (names[3], "bad-signature"),
        }
        signed = {
            raw(rid_of[1], target, answered_body, sign(key, topic_of(target), answered_body)): "replayed",
            raw("stale-1", target, stale_body, sign(key, topic_of(target), stale_body)): "stale",
        }
        faults = {**{rid: code for rid, (_, code) in unverified.items()}, **signed}
        for rid, code in faults.items():
            ok = pms.wait_until(lambda rid=rid: any(r.body.get("status") != "done" for r in pms.replies.get(rid, [])),
                                20)
            got = [r.body for r in pms.replies.get(rid, []) if r.body.get("status") != "done"]
            fail.check(ok and got and got[-1]["error"]["code"] == code, f"{rid}: expected a {code} refusal, got {got}")
        refused = {(e["request_id"], e["code"]) for e in desks[target].refusals()}
        for rid, code in signed.items():
            fail.check((rid, code) in refused, f"the {code} refusal of {rid} is not in {target}'s journal of refusals")

        exp = pms.replies.get(expired_rid, [])
        fail.check(bool(exp) and exp[0].body["status"] == "expired",
                   f"the request that expired while {killed} was down: {[r.body for r in exp]}")

        # -- the journals: one job per request, on its desk, with its card
        time.sleep(0.5)
        jobs_by_desk = {}
        for n, d in desks.items():
            final = {}
            for line in d.journal():
                job = line["job"]
                final[job["id"]] = job
            jobs_by_desk[n] = final
        done_jobs = defaultdict(list)  # request id -> [(desk, job)]
        for n, jobs in jobs_by_desk.items():
            for job in jobs.values():
                if job["actor"] == "mqtt:pms" and job["state"] in ("done", "processing", "pending", "interrupted"):
                    done_jobs[job["idempotency_key"]].append((n, job))
        for special in ("unsigned-1", "badsig-1", "otherdesk-1", "stale-1", "expires-soon"):
            fail.check(special not in done_jobs, f"the refused request {special} became a job: {done_jobs.get(special)}")
        interrupted = []
        statuses = Counter()
        for rid, desk in desk_of.items():
            replies = pms.replies.get(rid, [])
            if not replies:
                continue
            fail.check(all(r.signed_ok for r in replies), f"a reply to {rid} is not signed with the PMS key")
            fail.check(all(r.topic == f"kelbra/{SITE}/{desk}/replies/pms" for r in replies),
                       f"a reply to {rid} came on another topic: {[r.topic for r in replies]}")
            final = [r.body for r in replies if r.body["status"] in ("done", "error")]
            job_ids = {b["job"]["id"] for b in final if b.get("job")}
            fail.check(len(job_ids) == 1, f"{rid}: replies name jobs {job_ids}")
            jobs = done_jobs.get(rid, [])
            fail.check(len(jobs) == 1, f"{rid}: {len(jobs)} jobs in the journals: {[(n, j['id'], j['state']) for n, j in jobs]}")
            if not final or len(jobs) != 1:
                continue
            where, job = jobs[0]
            fail.check(where == desk, f"{rid} for {desk} ran on {where}")
            body = final[-1]
            statuses[body["job"]["state"]] += 1
            if body["job"]["state"] == "interrupted":
                interrupted.append(rid)
                continue
            fail.check(body["status"] == "done" and job["state"] == "done", f"{rid}: {body['status']} / {job['state']}")
            image = (job.get("result") or {}).get("card", {}).get("image")
            fail.check(image is not None and image == body["job"]["result"]["card"]["image"],
                       f"{rid}: the reply's card is not the journal's")
            lock = body["job"]["params"]["card"]["lock"]
            fail.check(lock.startswith(f"01{names.index(desk) + 1:02d}-"), f"{rid}: lock {lock} is not {desk}'s")
        fail.check(len(interrupted) <= 1 and all(desk_of[r] == killed for r in interrupted),
                   f"interrupted jobs beyond the one the kill may catch: {interrupted}")
        # The desk layer wrote each card once, in the desk's own journal.
        for n, jobs in jobs_by_desk.items():
            entries = defaultdict(list)
            for e in desks[n].desk_journal():
                entries[e["job"]].append(e)
            for job in jobs.values():
                if job["state"] != "done" or job["operation"] != "issue":
                    continue
                mine = entries.get(str(job["id"]), [])
                fail.check(len(mine) == 1 and mine[0]["status"] == "done" and
                           mine[0]["image"].upper() == job["result"]["card"]["image"].upper(),
                           f"{n}: job {job['id']} has desk journal entries {mine}")
        # The encoder holds the card of the desk's last key.
        for n, jobs in jobs_by_desk.items():
            done = [j for j in jobs.values() if j["state"] == "done" and j["operation"] == "issue"]
            if not done:
                fail.check(False, f"{n} issued nothing")
                continue
            last = max(done, key=lambda j: (j["finished"], j["id"]))
            fail.check(desks[n].emulator_card() == last["result"]["card"]["image"],
                       f"{n}'s encoder does not hold its last card")
        history = [s["state"] for s in pms.status_history.get((SITE, killed), [])]
        fail.check("offline" in history and history[-1] == "online",
                   f"{killed}'s status did not go offline and back: {history}")
        fail.check(all(pms.answered(r) and pms.replies[r][-1].body["status"] == "done" for r in sent_while_down),
                   f"requests queued while {killed} was down were not all served: {len(sent_while_down)}")
        repeats = sum(len(v) - 1 for k, v in pms.replies.items() if k in desk_of)
        print(f"chain: job states {dict(statuses)}; {len(sent_while_down)} served after {killed} came back; "
              f"{repeats} replies were repeats (marked), {len(interrupted)} interrupted by the kill")
        for n, d in desks.items():
            status = d.stop()
            fail.check(status == 0, f"{n} stopped with exit status {status} (see {d.folder / 'serve.log'})")
        # Counted, and journalled at the latest when the desk stopped.
        for rid, (n, code) in unverified.items():
            counts = [(j["actor"], j["params"]["refused"], j["params"]["codes"], j["params"]["first_request_id"])
                      for j in desks[n].refusal_counts()]
            fail.check(counts == [("mqtt:pms (signature not verified)", 1, {code: 1}, rid)],
                       f"{n}'s journal does not count the {code} refusal of {rid} alone: {counts}")
        crashed = False
    finally:
        try:
            pms.stop()
        except Exception:
            pass
        for d in desks.values():
            d.stop()
        broker.stop()
        if not args.keep and not fail.items and not crashed and args.work is None:
            shutil.rmtree(work, ignore_errors=True)
        elif fail.items or crashed:
            print(f"chain: the run is kept in {work}")
    print(f"chain: {'FAILED, ' + str(len(fail.items)) + ' checks' if fail.items else 'passed'} "
          f"in {time.monotonic() - started:.1f} s")
    return 1 if fail.items else 0


if __name__ == "__main__":
    sys.exit(main())
