#!/usr/bin/env python3
"""The MQTT chain benchmark: 20 desks (kelbra_bench_mqtt_desk: the job queues
and the MQTT front end over the stub encoder) and one PMS client, first on one
Mosquitto broker, then, in the same run, on a three-node NATS cluster
(JetStream, MQTT, sessions at 3 replicas) with the desks spread over its nodes
and the PMS on one of them; all on loopback. Measures requests per second
across the desks with a window of requests in flight per desk, and the time
from the PMS publishing a request to the PMS holding its signed reply
(through the broker both ways), p50 and p99, under that load and with one
request at a time.

    mqtt_chain.py --desk build/native/bench/kelbra_bench_mqtt_desk [--desks 20] [--requests 4000] [--window 8]
                  [--brokers mosquitto,nats]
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
from chain import Broker, Desk, NatsCluster  # noqa: E402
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


def measure(kind: str, work: Path, desk_program: Path, names: list[str], key: bytes, args) -> None:
    """One chain on one kind of broker: started, measured, stopped."""
    if kind == "mosquitto":
        broker = Broker(work / "broker", SITE, names, ["pms"])
        hosts_of = {n: None for n in names}
        pms_hosts = [("127.0.0.1", broker.port)]
    else:
        broker = NatsCluster(work / "nats", [f"desk-{n}" for n in names] + ["pms"])
        count = len(broker.names)
        rotated = lambda first: [broker.address((first + k) % count) for k in range(count)]  # noqa: E731
        hosts_of = {n: rotated(i % count) for i, n in enumerate(names)}
        pms_hosts = [(a.split(":")[0], int(a.split(":")[1])) for a in rotated(count - 1)]
    desks = []
    for n in names:
        folder = work / kind / n
        desks.append(Desk(desk_program, folder, broker, SITE, n, {"pms": key}, hosts=hosts_of[n],
                          command=[str(desk_program), "--config", str(folder / "kelbra.toml"),
                                   "--state-dir", str(folder / "state")]))
    pms = Pms(*pms_hosts[0], "pms", key, username="pms", password=broker.password, hosts=pms_hosts)
    try:
        broker.start()
        if kind == "nats":
            broker.wait_ready(60)
        for d in desks:
            d.start()
        pms.start(30)
        for n in names:
            pms.wait_status(SITE, n, "online", 60)
        run(pms, names, min(400, args.requests), args.window, f"{kind}-warm")
        rate, loaded = run(pms, names, args.requests, args.window, f"{kind}-load")
        _, single = run(pms, names[:1], 300, 1, f"{kind}-one")
        where = "one Mosquitto broker" if kind == "mosquitto" else "a 3-node NATS cluster"
        print(f"mqtt chain on {where}: {rate:.0f} requests/s; PMS publish to reply under load: "
              f"p50 {percentile(loaded, 50) * 1000:.1f} ms, p99 {percentile(loaded, 99) * 1000:.1f} ms")
        print(f"mqtt chain on {where}: one request at a time: p50 {percentile(single, 50) * 1000:.2f} ms, "
              f"p99 {percentile(single, 99) * 1000:.2f} ms (mean {statistics.mean(single) * 1000:.2f} ms)")
    finally:
        try:
            pms.stop()
        except Exception:
            pass
        for d in desks:
            d.stop()
        broker.stop()


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--desk", required=True, type=lambda p: Path(p).resolve())
    ap.add_argument("--desks", type=int, default=20)
    ap.add_argument("--requests", type=int, default=4000)
    ap.add_argument("--window", type=int, default=8)
    ap.add_argument("--brokers", default="mosquitto,nats",
                    help="which chains, in this order: mosquitto, nats (a cluster needs nats-server)")
    args = ap.parse_args()
    kinds = [k for k in args.brokers.split(",") if k]
    if "nats" in kinds and not shutil.which("nats-server"):
        print("mqtt chain: nats-server is not installed; the cluster is left out")
        kinds.remove("nats")
    work = Path(tempfile.mkdtemp(prefix="kelbra-mqtt-bench-"))
    key = os.urandom(32)
    names = [f"b{n:02d}" for n in range(1, args.desks + 1)]
    print(f"mqtt chain: {args.desks} desks, {args.requests} requests, {args.window} in flight per desk, "
          f"{os.cpu_count()} cores")
    try:
        for kind in kinds:
            measure(kind, work, args.desk, names, key, args)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
