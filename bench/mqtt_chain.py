#!/usr/bin/env python3
"""The MQTT chain benchmark: one Mosquitto broker on loopback, 20 desks
(kelbra_bench_mqtt_desk: the job queues and the MQTT front end over the stub
encoder) and one PMS client. Measures requests per second across the desks
with a window of requests in flight per desk, and the time from the PMS
publishing a request to the PMS holding its reply (through the broker both
ways), p50 and p99, under that load and with one request at a time.

    mqtt_chain.py --desk build/native/bench/kelbra_bench_mqtt_desk [--desks 20] [--requests 4000] [--window 8]
"""
from __future__ import annotations

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "service" / "mqtt"))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "service"))
from chain import Broker, Desk  # noqa: E402
from pms import Pms  # noqa: E402
from stay import stay  # noqa: E402

SITE = "bench"
BEGIN, END = stay(2)
CARD = {"card": {"kind": "guest", "site": 3413624, "card_no": 1, "lock": "0102-0304", "begin": BEGIN, "end": END}}


def percentile(values: list[float], p: float) -> float:
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def run(pms: Pms, names: list[str], count: int, window: int, tag: str) -> tuple[float, list[float]]:
    """Sends count requests round robin, at most window in flight per desk."""
    in_flight = {n: [] for n in names}
    rids = []
    start = time.monotonic()
    for i in range(count):
        desk = names[i % len(names)]
        while True:
            in_flight[desk] = [r for r in in_flight[desk] if not pms.answered(r)]
            if len(in_flight[desk]) < window:
                break
            time.sleep(0.0005)
        rid = pms.request(SITE, desk, "card:issue", CARD, request_id=f"{tag}-{i}")
        in_flight[desk].append(rid)
        rids.append(rid)
    for rid in rids:
        pms.wait(rid, 60)
    elapsed = time.monotonic() - start
    latencies = [pms.replies[r][0].received - pms.sent[r].first_sent for r in rids]
    bad = [r for r in rids if pms.replies[r][0].body["status"] != "done"]
    if bad:
        raise RuntimeError(f"{len(bad)} requests not done, e.g. {pms.replies[bad[0]][0].body}")
    return count / elapsed, latencies


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--desk", required=True, type=lambda p: Path(p).resolve())
    ap.add_argument("--desks", type=int, default=20)
    ap.add_argument("--requests", type=int, default=4000)
    ap.add_argument("--window", type=int, default=8)
    args = ap.parse_args()
    work = Path(tempfile.mkdtemp(prefix="kelbra-mqtt-bench-"))
    key = os.urandom(32)
    names = [f"b{n:02d}" for n in range(1, args.desks + 1)]
    broker = Broker(work / "broker", SITE, names, ["pms"])
    desks = []
    for n in names:
        folder = work / n
        desks.append(Desk(args.desk, folder, broker, SITE, n, {"pms": key},
                          command=[str(args.desk), "--config", str(folder / "kelbra.toml"),
                                   "--state-dir", str(folder / "state")]))
    pms = Pms("127.0.0.1", broker.port, "pms", key, username="pms", password=broker.password)
    try:
        broker.start()
        for d in desks:
            d.start()
        pms.start()
        for n in names:
            pms.wait_status(SITE, n, "online", 30)
        run(pms, names, min(400, args.requests), args.window, "warm")
        rate, loaded = run(pms, names, args.requests, args.window, "load")
        _, single = run(pms, names[:1], 300, 1, "one")
        cores = os.cpu_count()
        print(f"mqtt chain: {args.desks} desks, {args.requests} requests, {args.window} in flight per desk, "
              f"{cores} cores")
        print(f"mqtt chain: {rate:.0f} requests/s; PMS publish to reply under load: "
              f"p50 {percentile(loaded, 50) * 1000:.1f} ms, p99 {percentile(loaded, 99) * 1000:.1f} ms")
        print(f"mqtt chain: one request at a time: p50 {percentile(single, 50) * 1000:.2f} ms, "
              f"p99 {percentile(single, 99) * 1000:.2f} ms (mean {statistics.mean(single) * 1000:.2f} ms)")
    finally:
        try:
            pms.stop()
        except Exception:
            pass
        for d in desks:
            d.stop()
        broker.stop()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
