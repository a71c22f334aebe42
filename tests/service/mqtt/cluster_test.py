#!/usr/bin/env python3
"""Desks on a clustered broker: a three-node NATS cluster (JetStream, MQTT,
sessions at 3 replicas) on loopback, desks spread over two of its nodes, the
PMS on the third. Requests flow while each node in turn is killed (kill -9)
and restarted. Every request must be answered by one job on its desk, no card
written twice, each desk back on another node and its status right within its
keep-alive. Prints the kill table (docs/chain.md holds a run's).

    cluster_test.py --kelbra build/native/tools/kelbra/kelbra [--desks 6] [--rate 20] [--down 15]
                    [--session kept|renewed-on-failover]
"""
from __future__ import annotations

import argparse
import json
import os
import re
import shutil
import signal
import sys
import tempfile
import threading
import time
from collections import defaultdict
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent))

from chain import Desk, Failures, NatsCluster, require  # noqa: E402

require("cluster", ["nats-server"])
from pms import Pms  # noqa: E402
from stay import stay  # noqa: E402

SITE = "chain"
KEEPALIVE = 5  # the desks' keepalive_seconds: how often they say they are online
RETRY_SECONDS = 20  # the PMS sends a request again, byte for byte, when it has no answer by then
BEGIN, END = stay(2)

CONNECTED = re.compile(r"mqtt: connected to (\S+)")
LOST = re.compile(r"mqtt: connection to broker (\S+) lost")


class LogWatch(threading.Thread):
    """When each desk lost and regained its broker, as its log says it, timed as the lines appear."""

    def __init__(self, desks: dict[str, Desk]):
        super().__init__(daemon=True)
        self.desks = desks
        self.events: dict[str, list[tuple[float, str, str]]] = defaultdict(list)  # desk -> (when, kind, broker)
        self.offsets = {n: 0 for n in desks}
        self.done = threading.Event()

    def run(self) -> None:
        while not self.done.is_set():
            for n, d in self.desks.items():
                path = d.folder / "serve.log"
                try:
                    with open(path, "rb") as f:
                        f.seek(self.offsets[n])
                        chunk = f.read()
                except OSError:
                    continue
                end = chunk.rfind(b"\n") + 1
                self.offsets[n] += end
                now = time.monotonic()
                for line in chunk[:end].decode(errors="replace").splitlines():
                    if m := LOST.search(line):
                        self.events[n].append((now, "lost", m.group(1)))
                    elif m := CONNECTED.search(line):
                        self.events[n].append((now, "connected", m.group(1)))
            time.sleep(0.02)


def card(desk_index: int, i: int) -> dict:
    return {"card": {"kind": "guest", "site": 3413624, "card_no": i % 256,
                     "lock": f"01{desk_index:02d}-03{i % 90 + 1:02d}", "begin": BEGIN, "end": END}}


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--kelbra", required=True, type=lambda p: Path(p).resolve())
    ap.add_argument("--desks", type=int, default=6)
    ap.add_argument("--rate", type=float, default=20, help="requests a second, round robin over the desks")
    ap.add_argument("--down", type=float, default=15, help="seconds each node stays dead")
    ap.add_argument("--session", choices=["kept", "renewed-on-failover"], default="kept",
                    help="the desks' [mqtt] session: what a move to another node does to it")
    ap.add_argument("--work", type=Path)
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    args = ap.parse_args()
    work = args.work or Path(tempfile.mkdtemp(prefix="kelbra-cluster-"))
    started = time.monotonic()
    fail = Failures()
    key = os.urandom(32)
    names = [f"c{n:02d}" for n in range(1, args.desks + 1)]
    cluster = NatsCluster(work / "nats", [f"desk-{n}" for n in names] + ["pms"])
    nodes = len(cluster.names)

    def order(first: int) -> list[str]:
        return [cluster.address((first + k) % nodes) for k in range(nodes)]

    home = {n: i % (nodes - 1) for i, n in enumerate(names)}  # desks on n1 and n2, the PMS on n3
    desks = {n: Desk(args.kelbra, work / n, cluster, SITE, n, {"pms": key}, hosts=order(home[n]),
                     mqtt_extra=f"keepalive_seconds = {KEEPALIVE}\nsession = \"{args.session}\"\n") for n in names}
    pms_hosts = [(a.split(":")[0], int(a.split(":")[1])) for a in order(nodes - 1)]
    pms = Pms(*pms_hosts[0], "pms", key, username="pms", password=cluster.password, hosts=pms_hosts)
    watch = LogWatch(desks)
    try:
        cluster.start()
        print(f"cluster: {nodes} nodes take sessions after {cluster.wait_ready(60):.1f} s (MQTT on "
              f"{', '.join(cluster.address(i) for i in range(nodes))})")
        for d in desks.values():
            d.start()
        pms.start(30)
        for n in names:
            pms.wait_status(SITE, n, "online", 60)
        watch.start()
        print(f"cluster: {len(names)} desks online after {time.monotonic() - started:.1f} s")

        # -- requests at a steady rate, each labelled with the phase it was sent in
        phase = ["steady"]
        phase_of: dict[str, str] = {}
        desk_of: dict[str, str] = {}
        resent: dict[str, int] = defaultdict(int)
        stop_sending = threading.Event()

        def send() -> None:
            i = 0
            next_at = time.monotonic()
            while not stop_sending.is_set():
                desk = names[i % len(names)]
                rid = f"r{i:05d}"
                phase_of[rid], desk_of[rid] = phase[0], desk
                pms.request(SITE, desk, "card:issue", card(names.index(desk) + 1, i), request_id=rid,
                            expires=int(time.time()) + 600)
                i += 1
                now = time.monotonic()
                for r in list(desk_of):
                    if not pms.answered(r) and now - pms.sent[r].last_sent > RETRY_SECONDS:
                        pms.resend(r)
                        resent[r] += 1
                next_at += 1 / args.rate
                time.sleep(max(0.0, next_at - time.monotonic()))

        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        time.sleep(3)
        kills = []
        for k in range(nodes):
            phase[0] = cluster.names[k]
            on_node = [n for n in names if watch.events[n] and watch.events[n][-1][1:] == ("connected",
                                                                                         cluster.address(k))]
            killed_at = time.monotonic()
            cluster.kill_node(k)
            print(f"cluster: killed {cluster.names[k]} (desks on it: {', '.join(on_node) or 'none'})")
            time.sleep(args.down)
            cluster.start_node(k)
            healthy = cluster.wait_ready(60)
            print(f"cluster: {cluster.names[k]} back, every node takes sessions {healthy:.1f} s after its restart")
            time.sleep(3)
            kills.append({"node": cluster.names[k], "address": cluster.address(k), "at": killed_at,
                          "desks": on_node})

            def status_right(n: str) -> bool:
                """Online to the PMS, fresh, naming the node the desk's log says it is on."""
                on = [b for _, kind, b in watch.events[n] if kind == "connected"]
                return pms.desk_state(SITE, n) == "online" and bool(on) and \
                    pms.statuses.get((SITE, n), {}).get("broker") == on[-1]

            right = pms.wait_until(lambda: all(status_right(n) for n in names), 2 * KEEPALIVE)
            for n in names:
                fail.check(right or status_right(n),
                           f"after {cluster.names[k]}'s round {n} is {pms.desk_state(SITE, n)} to the PMS: "
                           f"{pms.statuses.get((SITE, n))}, the last said at "
                           f"{[s['time'] for s in pms.status_history.get((SITE, n), [])][-4:]}, now {int(time.time())}")
        phase[0] = "after"
        time.sleep(2)
        stop_sending.set()
        sender.join()

        # -- every request answered; what has no answer is sent again
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and not all(pms.answered(r) for r in desk_of):
            now = time.monotonic()
            for r in desk_of:
                if not pms.answered(r) and now - pms.sent[r].last_sent > RETRY_SECONDS:
                    pms.resend(r)
                    resent[r] += 1
            time.sleep(0.2)
        missing = [r for r in desk_of if not pms.answered(r)]
        fail.check(not missing, f"{len(missing)} requests never answered: {missing[:5]}")
        if missing:
            cluster.dump_state(work / "nats-state.json")
        time.sleep(1)  # the replies to the last re-sends

        # -- the journals: one job per request, on its desk; each card written once
        jobs_of = defaultdict(list)  # request id -> [(desk, job)]
        for n, d in desks.items():
            final = {}
            for line in d.journal():
                final[line["job"]["id"]] = line["job"]
            entries = defaultdict(list)
            for e in d.desk_journal():
                entries[e["job"]].append(e)
            for job in final.values():
                if job["actor"] != "mqtt:pms":
                    continue
                jobs_of[job["idempotency_key"].split("~")[0]].append((n, job))
                if job["state"] == "done":
                    fail.check(len(entries.get(str(job["id"]), [])) == 1,
                               f"{n}: job {job['id']} wrote {len(entries.get(str(job['id']), []))} cards")
        for rid, desk in desk_of.items():
            jobs = jobs_of.get(rid, [])
            fail.check(len(jobs) == 1 and jobs[0][0] == desk and jobs[0][1]["state"] == "done",
                       f"{rid} for {desk}: jobs {[(n, j['id'], j['state']) for n, j in jobs]}")
            replies = pms.replies.get(rid, [])
            fail.check(all(r.signed_ok and r.body["status"] == "done" for r in replies),
                       f"{rid}: replies {[r.body.get('status') for r in replies]}")
            fail.check(len({r.body["job"]["id"] for r in replies if r.body.get("job")}) <= 1,
                       f"{rid}: the replies name more than one job")
            # One first answer; the others are the broker delivering it again (QoS 1 is at least once) or
            # the answers to re-sends, marked repeated, in whatever order they arrive.
            firsts = {json.dumps(r.body, sort_keys=True) for r in replies if not r.body["repeated"]}
            fail.check(len(firsts) <= 1, f"{rid}: {len(firsts)} different replies not marked repeated")

        # -- the kill table
        print("\n| Node killed | Desks on it | Requests sent | Answered | Repeated | Lost | "
              "Desk without a broker | PMS without a broker | Longest wait for an answer |")
        print("|---|---|---|---|---|---|---|---|---|")
        for kill in kills:
            rids = [r for r, p in phase_of.items() if p == kill["node"]]
            answered = sum(1 for r in rids if pms.answered(r))
            repeated = sum(1 for r in rids if len(pms.replies.get(r, [])) > 1 or resent[r])
            gaps = []
            for n in kill["desks"]:
                events = watch.events[n]
                cut = [i for i, (t, kind, b) in enumerate(events) if kind == "lost" and b == kill["address"] and
                       t >= kill["at"] - 0.1]
                lost = [events[cut[0]][0]] if cut else []
                back = [(t, b) for t, kind, b in events[cut[0] + 1:] if kind == "connected"] if cut else []
                fail.check(bool(lost) and bool(back), f"{n} did not lose {kill['node']} and connect elsewhere: "
                           f"{[(round(t - kill['at'], 2), kind, b) for t, kind, b in watch.events[n]]}")
                if not (lost and back):
                    continue
                fail.check(back[0][1] != kill["address"], f"{n} waited for {kill['node']} to come back")
                gaps.append(back[0][0] - lost[0])
                # Its status is right again within its keep-alive: online, naming the node it is on now.
                said = [s for s in pms.status_history.get((SITE, n), []) if s.get("broker") == back[0][1]]
                fail.check(bool(said) and said[-1]["state"] == "online",
                           f"{n}'s status never named {back[0][1]}: {pms.statuses.get((SITE, n))}")
            node = kill["address"].split(":")
            cut = [t for t, b in pms.disconnects if t >= kill["at"] - 0.1 and b == (node[0], int(node[1]))]
            pms_gap = [t - cut[0] for t, _ in pms.connects if cut and t > cut[0]]
            gap = "—" if not gaps else f"{min(gaps):.2f} s" if max(gaps) - min(gaps) < 0.01 else \
                f"{min(gaps):.2f}–{max(gaps):.2f} s"
            pgap = f"{pms_gap[0]:.2f} s" if pms_gap else "—"
            fail.check(answered == len(rids), f"{kill['node']}: {len(rids) - answered} requests lost")
            waits = [pms.replies[r][0].received - pms.sent[r].first_sent for r in rids if pms.answered(r)]
            print(f"| {kill['node']} | {len(kill['desks'])} | {len(rids)} | {answered} | {repeated} | "
                  f"{len(rids) - answered} | {gap} | {pgap} | {max(waits, default=0):.1f} s |")
        print(f"\ncluster: {len(desk_of)} requests, {sum(resent.values())} sent again after {RETRY_SECONDS} s "
              f"without an answer, {time.monotonic() - started:.1f} s in all")
        # -- a desk that dies with its node leaves its retained "online" behind, and no will: the PMS must
        # find it stale within twice its keep-alive.
        victim = names[0]
        node = next(b for _, kind, b in reversed(watch.events[victim]) if kind == "connected")
        desks[victim].proc.send_signal(signal.SIGSTOP)  # frozen: its connection stays open, saying nothing
        cluster.kill_node([cluster.address(i) for i in range(nodes)].index(node))
        desks[victim].kill()
        died = time.monotonic()
        stale = pms.wait_until(lambda: pms.desk_state(SITE, victim) != "online", 3 * KEEPALIVE)
        print(f"cluster: {victim} killed with its node: {pms.desk_state(SITE, victim)} to the PMS after "
              f"{time.monotonic() - died:.1f} s, its retained status says "
              f"{pms.statuses.get((SITE, victim), {}).get('state')!r}")
        fail.check(stale, f"{victim}, killed with its node, is still online to the PMS after {3 * KEEPALIVE} s")
        for n, d in desks.items():
            if n == victim:
                continue
            status = d.stop()
            fail.check(status == 0, f"{n} stopped with exit status {status} (see {d.folder / 'serve.log'})")
    finally:
        watch.done.set()
        try:
            pms.stop()
        except Exception:
            pass
        for d in desks.values():
            d.stop()
        cluster.stop()
        if not args.keep and not fail.items:
            shutil.rmtree(work, ignore_errors=True)
    if fail.items:
        print(f"cluster: {len(fail.items)} failures; the work folder is {work}")
        return 1
    print("cluster: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
