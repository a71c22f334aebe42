#!/usr/bin/env python3
"""A flood of requests nobody signed, through a real broker: a broker user
without a PMS key sends 2,000 requests claiming to be the PMS, some wrongly
signed, some under made-up client ids. The desk answers the PMS's id once a
minute, journals one count a minute per claimed client (at most 16 names
without a key, the rest together) instead of an entry per message, and
serves the PMS's signed request sent after the flood.

    flood_test.py --kelbra build/native/tools/kelbra/kelbra [--messages 2000]

Exit 0 passed, 1 failed, 77 skipped (no mosquitto or paho; under CI a failure).
"""
from __future__ import annotations

import argparse
import datetime
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from chain import Broker, Desk, require  # noqa: E402

require("flood", ["mosquitto", "mosquitto_passwd"])
import paho.mqtt.client as mqtt  # noqa: E402
from pms import Pms, envelope  # noqa: E402

SITE, DESK = "berlin", "d01"
NAMED_LIMIT = 16  # names without a key counted apart in a minute
MADE_UP_EVERY = 40  # every 40th message claims a made-up client of its own


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--kelbra", required=True, type=lambda p: Path(p).resolve())
    ap.add_argument("--messages", type=int, default=2000)
    args = ap.parse_args()
    work = Path(tempfile.mkdtemp(prefix="kelbra-flood-"))
    failures: list[str] = []

    def check(ok: bool, what: str) -> None:
        if not ok:
            failures.append(what)
            print("FAIL:", what)

    key = os.urandom(32)
    broker = Broker(work / "broker", SITE, [DESK], ["pms", "intruder"])
    desk = Desk(args.kelbra, work / DESK, broker, SITE, DESK, {"pms": key})
    pms = Pms("127.0.0.1", broker.port, "pms", key, username="pms", password=broker.password)
    intruder = mqtt.Client(client_id="intruder", clean_session=True)
    intruder.username_pw_set("intruder", broker.password)
    intruder.max_inflight_messages_set(100)
    intruder.max_queued_messages_set(0)
    try:
        broker.start()
        desk.start()
        pms.start()
        pms.wait_status(SITE, DESK, "online", 30)
        intruder.connect("127.0.0.1", broker.port, keepalive=10)
        intruder.loop_start()

        topic = pms.topic(SITE, DESK, "card:issue")
        made_up = 0
        started = time.time()
        sent = []
        for i in range(args.messages):
            client = f"made-up-{i}" if i % MADE_UP_EVERY == 0 else "pms"
            made_up += client != "pms"
            body = f'{{"request_id": "flood-{i}", "client_id": "{client}", "timestamp": {int(time.time())}}}'
            sent.append(intruder.publish(topic, envelope(body, "0" * 64 if i % 3 == 0 else None), qos=1))
        deadline = time.monotonic() + 60
        while not all(m.is_published() for m in sent) and time.monotonic() < deadline:
            time.sleep(0.05)
        check(all(m.is_published() for m in sent), "the broker did not take the whole flood in 60 s")

        # The broker hands the desk its messages in order: this one comes after the flood.
        start = datetime.datetime.now().replace(minute=0, second=0, microsecond=0)
        card = {"card": {"kind": "guest", "site": 3413624, "card_no": 1, "lock": "0101-0301",
                         "begin": start.strftime("%Y-%m-%dT%H:%M"),
                         "end": (start + datetime.timedelta(days=2)).strftime("%Y-%m-%dT%H:%M")}}
        rid = pms.request(SITE, DESK, "card:issue", card, request_id="after-the-flood")
        try:
            answer = pms.wait(rid, 60)
            check(answer.body["status"] == "done" and answer.signed_ok, f"the signed request: {answer.body}")
        except TimeoutError as e:
            check(False, str(e))
        ended = time.time()
        minutes = int(ended // 60) - int(started // 60) + 1  # the minutes the flood may have spanned

        # The PMS heard why once a minute, at most, not once a message.
        refused = [r for k, replies in pms.replies.items() if k.startswith("flood-") for r in replies]
        check(1 <= len(refused) <= minutes, f"{len(refused)} refusals answered to pms over {minutes} minutes")
        check(all(r.body["status"] == "refused" and not r.signed_ok for r in refused),
              f"the refusals answered: {[r.body for r in refused]}")

        status = desk.stop()
        check(status == 0, f"the desk stopped with exit status {status} (see {desk.folder / 'serve.log'})")
        counts = desk.refusal_counts()
        total = sum(j["params"]["refused"] for j in counts)
        check(total == args.messages, f"the journal counts {total} refusals of {args.messages}")
        pms_counts = [j for j in counts if j["actor"] == "mqtt:pms (signature not verified)"]
        check(sum(j["params"]["refused"] for j in pms_counts) == args.messages - made_up,
              f"the pms counts: {[j['params'] for j in pms_counts]}")
        codes: dict[str, int] = {}
        for j in pms_counts:
            for code, n in j["params"]["codes"].items():
                codes[code] = codes.get(code, 0) + n
        check(set(codes) == {"unsigned", "bad-signature"}, f"the codes counted for pms: {codes}")
        others = [j for j in counts if j["actor"] == "mqtt:(other clients) (signature not verified)"]
        check(made_up <= NAMED_LIMIT or others, "more made-up names than the limit, but no count of the others")
        check(len(counts) <= minutes * (1 + NAMED_LIMIT + 1),
              f"{len(counts)} counts over {minutes} minutes: not bounded by the names")
        check(not desk.refusals(), f"refusals journalled one by one: {len(desk.refusals())}")
        jobs = desk.journal()
        check(len(jobs) <= len(counts) + 3, f"{len(jobs)} journal entries after a flood of {args.messages}")
        done = [e["job"] for e in jobs if e["job"].get("idempotency_key") == rid and e["job"]["state"] == "done"]
        check(len(done) == 1, f"the signed request's job in the journal: {done}")
        log = (desk.folder / "serve.log").read_text(errors="replace")
        lines = sum("mqtt: refused" in line for line in log.splitlines())
        check(lines <= minutes * (1 + NAMED_LIMIT + 1), f"{lines} log lines of refusals")
        print(f"flood: {args.messages} messages in {ended - started:.1f} s; {len(refused)} answered, "
              f"{len(counts)} counts journalled ({len(jobs)} journal entries in all)")
    finally:
        intruder.loop_stop()
        try:
            pms.stop()
        except Exception:
            pass
        desk.stop()
        broker.stop()
        if not failures:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print(f"flood: the run is kept in {work}")
    print(f"flood: {'FAILED, ' + str(len(failures)) + ' checks' if failures else 'passed'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
