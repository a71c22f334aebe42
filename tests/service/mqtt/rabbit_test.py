#!/usr/bin/env python3
"""A desk on RabbitMQ's MQTT plugin (one node, loopback only, its own
folder, node name, ports and epmd): a signed request served once and its
repeat answered by the same job, the retained status and the last will, and
a request sent while the desk was killed served when it is back.

    rabbit_test.py --kelbra build/native/tools/kelbra/kelbra
"""
from __future__ import annotations

import argparse
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent))

from chain import Desk, Failures, RabbitBroker, require  # noqa: E402

require("rabbit", ["epmd", "/usr/lib/rabbitmq/bin/rabbitmq-server"])
from pms import Pms  # noqa: E402
from stay import stay  # noqa: E402

SITE = "chain"
BEGIN, END = stay(2)
CARD = {"card": {"kind": "guest", "site": 3413624, "card_no": 1, "lock": "0101-0301", "begin": BEGIN, "end": END}}


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--kelbra", required=True, type=lambda p: Path(p).resolve())
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    work = Path(tempfile.mkdtemp(prefix="kelbra-rabbit-"))
    found = Failures(shown=None)
    failures, check = found.items, found.check

    key = os.urandom(32)
    broker = RabbitBroker(work / "rabbit", ["desk-r1", "pms"])
    desk = Desk(args.kelbra, work / "r1", broker, SITE, "r1", {"pms": key})
    pms = Pms("127.0.0.1", broker.port, "pms", key, username="pms", password=broker.password)
    try:
        started = time.monotonic()
        broker.start()
        print(f"rabbit: MQTT on 127.0.0.1:{broker.port} after {time.monotonic() - started:.1f} s")
        desk.start()
        pms.start(30)
        status = pms.wait_status(SITE, "r1", "online", 60)
        check(status.get("broker") == f"127.0.0.1:{broker.port}", f"the status names another broker: {status}")

        rid = pms.request(SITE, "r1", "card:issue", CARD, request_id="rabbit-1")
        first = pms.wait(rid, 30)
        check(first.signed_ok and first.body["status"] == "done", f"rabbit-1: {first.body}")
        pms.resend(rid)
        check(pms.wait_until(lambda: len(pms.replies[rid]) >= 2, 20), "the repeat of rabbit-1 got no answer")
        if len(pms.replies[rid]) >= 2:
            again = pms.replies[rid][1].body
            check(again["repeated"] and again["job"]["id"] == first.body["job"]["id"],
                  f"the repeat of rabbit-1 is not the first job: {again}")

        # The will: a desk that dies is offline at the broker, its queue kept.
        desk.kill()
        pms.wait_status(SITE, "r1", "offline", 30)
        while_down = pms.request(SITE, "r1", "card:issue", CARD, request_id="rabbit-2",
                                 expires=int(time.time()) + 300)
        time.sleep(1)
        desk.start()
        pms.wait_status(SITE, "r1", "online", 60)
        reply = pms.wait(while_down, 60)
        check(reply.body["status"] == "done" and reply.body["job"]["id"] != first.body["job"]["id"],
              f"the request sent while the desk was down: {reply.body}")
        jobs = [line["job"] for line in desk.journal() if line["job"]["actor"] == "mqtt:pms"]
        keys = sorted({j["idempotency_key"] for j in jobs})
        check(keys == ["rabbit-1", "rabbit-2"],
              f"jobs in the journal: {[(j['id'], j['idempotency_key']) for j in jobs]}")
        check(len(desk.desk_journal()) == 2, f"cards written: {desk.desk_journal()}")
        check(desk.stop() == 0, "the desk did not stop cleanly")
    finally:
        try:
            pms.stop()
        except Exception:
            pass
        desk.stop()
        broker.stop()
        if not args.keep and not failures:
            shutil.rmtree(work, ignore_errors=True)
    if failures:
        print(f"rabbit: {len(failures)} failures; the work folder is {work}")
        return 1
    print("rabbit: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
