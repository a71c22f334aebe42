"""The key service end to end: `kelbra serve` on a free loopback port against
the emulated encoder, driven over real HTTP and WebSocket.

Usage: e2e_test.py --kelbra PATH [--windows] [--docs docs/service.md] [unittest args]
--windows runs kelbra.exe under Wine (the suite's core; see CORE below).
"""

import argparse
import concurrent.futures
import json
import os
import re
import socket
import sqlite3
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service_harness import Service, StreamClosed, WebSocket, raw_request  # noqa: E402
from stay import stay  # noqa: E402

ARGS = None
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OPENAPI = os.path.join(ROOT, "docs", "api", "openapi.yaml")

BLANK = "0" * 40
# What the kelbra tool adds to a driver failure the emulator's staged fault caused (docs/emulator.md).
STAGED_FAULT_WORDS = "(emulated encoder: a fault staged on the emulator made this transfer fail)"


BEGIN, END = stay(2, "12:00")


def guest(number=0, lock="0102-0304", begin=BEGIN, end=END):
    return {"card": {"kind": "guest", "site": 3413624, "card_no": number, "lock": lock, "begin": begin, "end": end}}


def issue(encoder="d12", **kw):
    return {"encoder": encoder, "operation": "issue", "params": guest(**kw)}


def documented_routes():
    routes, current = set(), None
    for line in open(OPENAPI):
        m = re.match(r"^  (/\S*):\s*$", line)
        if m:
            current = m.group(1)
        elif line.strip() and not line.startswith(" "):
            current = None
        elif current:
            m = re.match(r"^    (get|post|delete|put|patch):", line)
            if m:
                routes.add((m.group(1).upper(), current))
    return routes


def route_of(method, path):
    """The documented route a concrete request falls under."""
    path = path.split("?")[0]
    for m, pattern in documented_routes():
        regex = "^" + re.sub(r"\{[^}]+\}", "[^/]+", pattern) + "$"
        if m == method and re.match(regex, path):
            return (m, pattern)
    return None


class ServiceCase(unittest.TestCase):
    """One service for the class, a fresh emulator per test."""

    config = ""
    card_wait_seconds = 0

    @classmethod
    def setUpClass(cls):
        cls.service = Service(ARGS.kelbra, windows=ARGS.windows, config=cls.config,
                              card_wait_seconds=cls.card_wait_seconds)
        cls.token = cls.service.add_token("pms")
        cls.service.start()

    @classmethod
    def tearDownClass(cls):
        cls.service.close()

    def setUp(self):
        for e in ("d12", "d12c"):
            self.ok("POST", f"/v1/emulator/{e}/reset")

    def call(self, method, path, body=None, **kw):
        kw.setdefault("token", self.token)
        return self.service.request(method, path, body, **kw)

    def ok(self, method, path, body=None, status=200, **kw):
        s, h, j = self.call(method, path, body, **kw)
        self.assertEqual(s, status, f"{method} {path}: {j}")
        return j

    def job(self, body, wait=30):
        return self.ok("POST", f"/v1/jobs?wait={wait}", body, status=201)

    def card_image(self, encoder="d12"):
        card = self.service.emulator_state(self.token, encoder)["card"]
        return card and card["image"]


class Routes(ServiceCase):
    def test_every_route_answers(self):
        seen = set()

        def hit(method, path, body=None, status=200, **kw):
            s, h, j = self.call(method, path, body, **kw)
            self.assertEqual(s, status, f"{method} {path}: {j}")
            seen.add(route_of(method, path))
            return j

        health = hit("GET", "/healthz", token=None)
        self.assertEqual(health["status"], "live")
        self.assertIn(health["journal"], ("running", "passed"), "after a clean start its check runs meanwhile")
        self.assertEqual(hit("GET", "/readyz", token=None), {"status": "ready"})
        self.assertIn("kelbra_service_ready 1", hit("GET", "/metrics"))  # its scrapes: metrics_test.py
        info = hit("GET", "/v1/service")
        self.assertEqual(info["token"], "pms")
        self.assertIn("issue", info["operations"])
        self.assertEqual([e["name"] for e in hit("GET", "/v1/encoders")["encoders"]], ["d12", "d12c"])
        self.assertEqual(hit("GET", "/v1/encoders/d12c")["kind"], "d12c")
        hit("GET", "/v1/encoders/d13", status=404)

        hit("POST", "/v1/emulator/d12/card", {"serial": "0A0B0C0D"})
        self.assertEqual(hit("GET", "/v1/emulator/d12")["card"]["serial"], "0A0B0C0D")
        job = hit("POST", "/v1/jobs?wait=30", issue(), status=201)
        self.assertEqual(job["state"], "done", job)
        image = job["result"]["card"]["image"]
        self.assertEqual(self.card_image(), image)
        self.assertEqual(hit("GET", f"/v1/jobs/{job['id']}")["state"], "done")
        self.assertIn(job["id"], [j["id"] for j in hit("GET", "/v1/jobs?state=done")["jobs"]])
        read = hit("POST", "/v1/cards/read", {"encoder": "d12"}, status=201)
        self.assertEqual(read["result"]["card"]["image"], image)
        self.assertEqual(read["result"]["serial"], "0A0B0C0D")
        explained = hit("POST", "/v1/cards/decode", {"data": image})
        self.assertEqual(explained["kind"], "guest")
        self.assertEqual(explained["fields"]["lock"]["value"], "0102-0304")
        # The same card shape as `kelbra --json decode`, values included.
        self.assertEqual(explained["values"]["lock"], "0102-0304")
        self.assertEqual(read["result"]["card"], explained)

        records = ["%02X" % i * 37 for i in range(1, 4)]
        self.assertEqual(hit("POST", "/v1/emulator/d12c/records", {"records": records})["added"], 3)
        dl = hit("POST", "/v1/records/download?wait=30", {"encoder": "d12c"}, status=201)
        self.assertEqual(dl["state"], "done", dl)
        self.assertEqual(dl["result"]["count"], 3)
        downloads = hit("GET", "/v1/records?encoder=d12c")["downloads"]
        self.assertEqual(downloads[0]["job"], dl["id"])
        self.assertEqual(len(downloads[0]["records"]), 3)

        entries = hit("GET", f"/v1/journal?job={job['id']}")["entries"]
        self.assertEqual([e["job"]["state"] for e in entries], ["done", "processing", "pending"])
        self.assertEqual(entries[0]["job"]["actor"], "pms")

        hit("DELETE", "/v1/emulator/d12/card")
        self.assertIsNone(hit("GET", "/v1/emulator/d12")["card"])
        hit("POST", "/v1/emulator/d12/reset")

        self.assertEqual(hit("PUT", "/v1/emulator/d12c/faults", {"faults": ["fail_next_read"]})["faults"],
                         ["fail_next_read"])
        self.assertEqual(hit("GET", "/v1/emulator/d12c/faults")["faults"], ["fail_next_read"])
        self.assertEqual(hit("DELETE", "/v1/emulator/d12c/faults")["faults"], [])
        self.assertFalse(any(hit("GET", "/v1/emulator/d12c")["faults"].values()))

        # The web desk's sign-in link (tests/service/web drives the page itself).
        link = hit("POST", "/v1/desk/links", status=201)
        self.assertRegex(link["url"], r"^http://127\.0\.0\.1:\d+/desk/enter\?ticket=[0-9a-f]{64}$")

        if info["desk"]:
            imported = hit("PUT", "/v1/rooms", {"csv": "room,lock,building,floor\n0305,0102-0305,A,3\n"})
            self.assertEqual(imported["imported"], 1)
            self.assertEqual([r["room"] for r in hit("GET", "/v1/rooms")["rooms"]], ["0305"])
            preview = hit("GET", "/v1/keys/preview?room=0305&action=new&nights=2")
            key = hit("POST", "/v1/jobs?wait=30", {"encoder": "d12", "operation": "room_key",
                                                   "params": {"room": "0305", "action": "new", "nights": 2}},
                      status=201)
            self.assertEqual(key["state"], "done", key)
            # The preview reckoned what the job wrote.
            written = key["result"]["card"]["values"]
            self.assertEqual((preview["lock"], preview["end"]), (written["lock"], written["end"]))
            keys = hit("GET", "/v1/rooms/0305/keys")
            self.assertEqual(keys["current"]["lock"], "0102-0305")
            self.assertEqual(keys["keys"][0]["job"], key["id"])
        else:
            # Without the desk layer the rooms are answered 501, with a sentence.
            self.assertIn("desk layer", hit("GET", "/v1/rooms", status=501)["error"]["message"])
            hit("PUT", "/v1/rooms", {"csv": ""}, status=501)
            hit("GET", "/v1/rooms/0305/keys", status=501)
            hit("GET", "/v1/keys/preview?room=0305&action=new&nights=2", status=501)

        pending = hit("POST", "/v1/jobs", {"encoder": "d12", "operation": "read_card"}, status=201)
        s, _, j = self.call("DELETE", f"/v1/jobs/{pending['id']}")
        seen.add(route_of("DELETE", f"/v1/jobs/{pending['id']}"))
        self.assertIn(s, (200, 409))  # it may have started already; Cancel covers the rest

        hit("GET", "/v1/events", status=426)
        ws = WebSocket(self.service.port, self.token)
        self.assertEqual(ws.status, 101)
        self.assertEqual(ws.message()["type"], "hello")
        ws.close()

        self.assertEqual(seen, documented_routes())

    def test_unknown_routes_and_methods(self):
        s, _, j = self.call("GET", "/v1/nothing")
        self.assertEqual(s, 404)
        s, h, j = self.call("PUT", "/v1/jobs")
        self.assertEqual(s, 405)
        self.assertEqual(h["allow"], "POST, GET")


class Health(ServiceCase):
    """The health checks without a token, and what /v1/service tells of the service itself."""

    def test_the_health_checks_need_no_token_and_refuse_a_foreign_host(self):
        for path, answer in (("/healthz", {"status": "live"}), ("/readyz", {"status": "ready"})):
            with self.subTest(path):
                status, headers, body = self.call("GET", path, token=None)
                if path == "/healthz":
                    body.pop("journal")  # where its check stands: journal_check_test.py
                self.assertEqual((status, body), (200, answer))
                self.assertNotIn("www-authenticate", headers)
                status, _, body = self.call("GET", path, token=None,
                                            headers={"Host": f"attacker.example:{self.service.port}"})
                self.assertEqual((status, body["error"]["code"]), (421, "misdirected"))
                status, _, body = self.call("GET", path, token=None, headers={"Origin": "http://attacker.example"})
                self.assertEqual((status, body["error"]["code"]), (403, "forbidden_origin"))
                self.assertEqual(self.call("POST", path, {}, token=None)[0], 405)

    def test_the_service_tells_its_uptime_version_front_ends_and_encoders(self):
        first = self.ok("GET", "/v1/service")
        self.assertIsInstance(first["uptime_seconds"], int)
        self.assertGreaterEqual(first["uptime_seconds"], 0)
        self.assertRegex(first["version"], r"^\d+\.\d+\.\d+")
        self.assertTrue(first["ready"])
        http = first["front_ends"]["http"]
        self.assertTrue(http["up"])
        self.assertIn(f"127.0.0.1:{self.service.port}", http["listeners"])
        # Configured without [fias] or [mqtt]: neither is shown.
        self.assertEqual(set(first["front_ends"]), {"http"})
        for encoder in self.ok("GET", "/v1/encoders")["encoders"]:
            self.assertEqual((encoder["busy"], encoder["running"], encoder["pending"]), (False, None, 0), encoder)
        # The uptime counts on.
        time.sleep(1.1)
        self.assertGreater(self.ok("GET", "/v1/service")["uptime_seconds"], first["uptime_seconds"])


class Lifecycle(ServiceCase):
    def test_a_job_goes_pending_processing_done_and_the_stream_says_so(self):
        ws = WebSocket(self.service.port, self.token)
        hello = ws.message()
        self.assertEqual(hello["type"], "hello")
        s, h, created = self.call("POST", "/v1/jobs", issue(number=7))
        self.assertEqual(s, 201)
        self.assertEqual(h["location"], f"/v1/jobs/{created['id']}")
        self.assertIn(created["state"], ("pending", "processing", "done"))
        done = self.ok("GET", f"/v1/jobs/{created['id']}?wait=30")
        self.assertEqual(done["state"], "done")
        events = ws.until(lambda m: m["type"] == "job" and m["job"]["id"] == created["id"]
                          and m["job"]["state"] == "done")
        # Every message has a sequence: hello's first, each later one above the one before.
        sequences = [m["sequence"] for m in [hello] + events]
        self.assertTrue(all(isinstance(n, int) for n in sequences), sequences)
        self.assertEqual(sequences, sorted(set(sequences)), "sequences rise strictly")
        states = [m["job"]["state"] for m in events if m["type"] == "job" and m["job"]["id"] == created["id"]]
        self.assertEqual(states, ["pending", "processing", "done"])
        issued = [m for m in events if m["type"] == "key_issued"]
        self.assertEqual(len(issued), 1)
        self.assertEqual(issued[0]["image"], done["result"]["card"]["image"])
        ws.close()

    def test_emulator_and_download_events(self):
        ws = WebSocket(self.service.port, protocols=["kelbra.v1", "bearer." + self.token])
        self.assertEqual(ws.status, 101)
        self.assertIn("Sec-WebSocket-Protocol: kelbra.v1", ws.response)
        ws.message()
        self.ok("POST", "/v1/emulator/d12/card", {})
        self.assertEqual(ws.until(lambda m: m["type"] == "card_placed")[-1]["encoder"], "d12")
        self.ok("DELETE", "/v1/emulator/d12/card")
        ws.until(lambda m: m["type"] == "card_removed")
        self.ok("POST", "/v1/emulator/d12/records", {"records": ["11" * 37, "22" * 37]})
        job = self.ok("POST", "/v1/records/download?wait=30", {"encoder": "d12"}, status=201)
        progress = [m for m in ws.until(lambda m: m["type"] == "job" and m["job"]["id"] == job["id"]
                                        and m["job"]["state"] == "done") if m["type"] == "download_progress"]
        self.assertEqual([(p["record"], p["of"]) for p in progress], [(1, 256), (2, 256)])
        ws.close()

    def test_a_driver_failure_ends_the_job_in_error_and_the_next_job_runs(self):
        # An empty slot: the encoder reads no card.
        self.ok("DELETE", "/v1/emulator/d12/card")
        failed = self.ok("POST", "/v1/cards/read", {"encoder": "d12"}, status=201)
        self.assertEqual(failed["state"], "error")
        self.assertNotEqual(failed["error"]["code"], 0)
        self.assertIn("no card", failed["error"]["message"].lower())
        self.ok("POST", "/v1/emulator/d12/card", {})
        self.assertEqual(self.job(issue())["state"], "done")

    def test_cancelling_a_pending_job(self):
        # A read takes the encoder's own time; the write queued behind it waits. On a busy machine the read
        # may end before the write is even queued, so that try proves nothing and is made again.
        cancelled = {"state": "never caught pending in five tries"}
        for _ in range(5):
            self.ok("POST", "/v1/emulator/d12/card", {})
            reading = self.ok("POST", "/v1/jobs", {"encoder": "d12", "operation": "read_card"}, status=201)
            waiting = self.ok("POST", "/v1/jobs", issue(number=9), status=201)
            if waiting["state"] == "pending":
                s, _, cancelled = self.call("DELETE", f"/v1/jobs/{waiting['id']}")
                if s == 200:
                    break
            self.ok("GET", f"/v1/jobs/{waiting['id']}?wait=30")
        self.assertEqual(cancelled["state"], "cancelled")
        self.assertEqual(cancelled["state"], "cancelled")
        self.assertIn("pms", cancelled["error"]["message"])
        self.assertEqual(self.ok("GET", f"/v1/jobs/{reading['id']}?wait=30")["state"], "done")
        s, _, j = self.call("DELETE", f"/v1/jobs/{waiting['id']}")
        self.assertEqual((s, j["error"]["code"]), (409, "conflict"))
        s, _, _ = self.call("DELETE", f"/v1/jobs/{reading['id']}")
        self.assertEqual(s, 409)
        self.assertEqual(self.card_image(), BLANK)  # the cancelled write never ran
        self.assertEqual(self.call("DELETE", "/v1/jobs/99999")[0], 404)

    def test_an_idempotency_key_returns_the_first_job_never_a_second_card(self):
        first = self.ok("POST", "/v1/jobs?wait=30", issue(number=3), status=201,
                        headers={"Idempotency-Key": "res-1001"})
        self.ok("POST", "/v1/emulator/d12/card", {})  # a fresh card: a second write would show on it
        s, h, again = self.call("POST", "/v1/jobs?wait=30", issue(number=3), headers={"Idempotency-Key": "res-1001"})
        self.assertEqual(s, 200)
        self.assertEqual(h.get("idempotent-replayed"), "true")
        self.assertEqual(again["id"], first["id"])
        self.assertEqual(self.card_image(), BLANK)
        s, _, j = self.call("POST", "/v1/jobs", issue(number=4), headers={"Idempotency-Key": "res-1001"})
        self.assertEqual((s, j["error"]["field"]), (409, "idempotency_key"))
        self.assertEqual(self.ok("GET", f"/v1/journal?job={first['id']}")["total"], 3)

    def test_a_client_that_disconnects_does_not_cancel_its_write(self):
        before = self.ok("GET", "/v1/jobs?limit=1")["jobs"]
        last = before[0]["id"] if before else 0
        body = json.dumps(issue(number=21)).encode()
        with socket.create_connection(("127.0.0.1", self.service.port)) as s:
            s.sendall((f"POST /v1/jobs?wait=30 HTTP/1.1\r\nHost: 127.0.0.1:{self.service.port}\r\n"
                       f"Authorization: Bearer {self.token}\r\nContent-Type: application/json\r\n"
                       f"Content-Length: {len(body)}\r\n\r\n").encode() + body)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            jobs = [j for j in self.ok("GET", "/v1/jobs?limit=5")["jobs"] if j["id"] > last]
            if jobs and jobs[0]["state"] == "done":
                break
            time.sleep(0.05)
        self.assertEqual(jobs[0]["state"], "done")
        self.assertEqual(self.card_image(), jobs[0]["result"]["card"]["image"])


class WaitingForTheCard(ServiceCase):
    """A job that finds no card waits for one, says so on the event stream, and may be cancelled meanwhile."""

    card_wait_seconds = 8

    def setUp(self):
        super().setUp()
        self.ok("DELETE", "/v1/emulator/d12c/card")
        self.ws = WebSocket(self.service.port, self.token)
        self.assertEqual(self.ws.message()["type"], "hello")

    def tearDown(self):
        self.ws.close()

    def waits(self, job_id, next_card=False):
        """The first card_wait event of the job."""
        return self.ws.until(lambda m: m["type"] == "card_wait" and m["job"] == job_id
                             and m.get("next") == next_card)[-1]

    def test_a_card_placed_after_three_seconds_is_written_and_the_wait_was_counted_down(self):
        created = self.ok("POST", "/v1/jobs", issue("d12c", number=3), status=201)
        wait = self.waits(created["id"])
        self.assertEqual((wait["encoder"], wait["seconds_left"]), ("d12c", self.card_wait_seconds))
        time.sleep(3)
        self.assertEqual(self.ok("GET", f"/v1/jobs/{created['id']}")["state"], "processing")
        self.ok("POST", "/v1/emulator/d12c/card", {})
        done = self.ok("GET", f"/v1/jobs/{created['id']}?wait=30")
        self.assertEqual(done["state"], "done", done)
        self.assertEqual(self.card_image("d12c"), done["result"]["card"]["image"])
        ended = self.ws.until(lambda m: m["type"] == "card_wait" and m.get("ended"))[-1]
        self.assertEqual(ended["ended"], "placed")

    def test_no_card_within_the_wait_ends_the_job_in_error(self):
        started = time.monotonic()
        failed = self.ok("POST", "/v1/cards/read?wait=30", {"encoder": "d12c"}, status=201)
        self.assertGreaterEqual(time.monotonic() - started, self.card_wait_seconds - 0.5)
        self.assertEqual(failed["state"], "error")
        self.assertEqual(failed["error"]["message"],
                         f"No card placed on the D12C encoder within {self.card_wait_seconds} s: place a card and try again")

    def test_a_cancel_during_the_wait_writes_nothing(self):
        created = self.ok("POST", "/v1/jobs", issue("d12c", number=4), status=201)
        self.waits(created["id"])
        cancelled = self.ok("DELETE", f"/v1/jobs/{created['id']}")
        self.assertEqual(cancelled["state"], "cancelled")
        self.ok("POST", "/v1/emulator/d12c/card", {})
        self.assertEqual(self.card_image("d12c"), "00" * 20)
        # Once over, it cannot be cancelled again.
        self.assertEqual(self.call("DELETE", f"/v1/jobs/{created['id']}")[0], 409)

    def test_two_keys_in_one_job_one_card_each(self):
        if not self.ok("GET", "/v1/service")["desk"]:
            self.skipTest("this kelbra serve runs without the desk layer: no room keys")
        self.ok("PUT", "/v1/rooms", {"csv": "room,lock\n0305,0102-0305\n"})
        self.ok("POST", "/v1/emulator/d12c/card", {})
        body = {"encoder": "d12c", "operation": "room_key", "reference": "R-9", "guest": "Ada Guest",
                "params": {"room": "0305", "action": "new", "nights": 1, "keys": 2}}
        created = self.ok("POST", "/v1/jobs", body, status=201)
        self.waits(created["id"], next_card=True)
        self.ok("POST", "/v1/emulator/d12c/card", {"serial": "0A0B0C0D"})
        done = self.ok("GET", f"/v1/jobs/{created['id']}?wait=30")
        self.assertEqual(done["state"], "done", done)
        keys = done["result"]["keys"]
        self.assertEqual([k["operation"] for k in keys], ["key-new", "key-duplicate"])
        self.assertEqual(keys[1]["serial"], "0A0B0C0D")
        self.assertNotIn("Ada Guest", json.dumps(done))  # the guest's name is the desk journal's only
        entries = self.ok("GET", "/v1/rooms/0305/keys")["keys"][:2]
        self.assertEqual([(e["operation"], e["reference"], e["guest"]) for e in entries],
                         [("key-duplicate", "R-9", "Ada Guest"), ("key-new", "R-9", "Ada Guest")])
        refused = self.call("POST", "/v1/jobs", dict(body, params=dict(body["params"], action="duplicate")))
        self.assertEqual(refused[0], 400, refused)
        self.assertEqual(self.call("POST", "/v1/jobs", dict(body, params=dict(body["params"], keys=5)))[0], 400)


class Refusals(ServiceCase):
    """Each refused request: its status, the field named, and nothing written."""

    def test_refused_requests_write_nothing(self):
        self.ok("POST", "/v1/emulator/d12/card", {"image": "C9341678048382017765067B9E1CFDFBCCCCCCCC"})
        revoked = self.service.add_token("old-desk")
        self.service.revoke_token("old-desk")
        port = self.service.port
        big = json.dumps(issue() | {"reference": "x" * 40000}).encode()
        cases = [
            ("no token", dict(token=""), 401, "Authorization"),
            ("wrong token", dict(token="kbt_" + "0" * 64), 401, "Authorization"),
            ("revoked token", dict(token=revoked), 401, "Authorization"),
            ("foreign Host", dict(headers={"Host": f"attacker.example:{port}"}), 421, "Host"),
            ("foreign Origin", dict(headers={"Origin": "http://attacker.example"}), 403, "Origin"),
            ("oversized body", dict(raw=big), 413, "body"),
            ("bad JSON", dict(raw=b'{"encoder": "d12", '), 400, "body"),
            ("not an object", dict(raw=b'[1, 2]'), 400, "body"),
            ("a key given twice", dict(raw=b'{"encoder": "d12", "operation": "issue", "params": {"card": '
                                       b'{"kind": "guest", "card_no": 1, "card_no": 2}}}'), 400, "params.card.card_no"),
            ("a query text not UTF-8", dict(body=issue(), query="?wait=%FF"), 400, "wait"),
            ("unknown field", dict(body=issue() | {"copies": 2}), 400, "copies"),
            ("wrong type", dict(body=issue() | {"encoder": 12}), 400, "encoder"),
            ("out of range", dict(body=issue(number=300)), 400, "params.card.card_no"),
            ("bad date", dict(body=issue(begin="2027-02-30T10:00")), 400, "params.card.begin"),
            ("end before begin", dict(body=issue(begin=END, end=stay(2, "11:00")[1])), 400, "params.card.end"),
            ("year the card cannot keep", dict(body=issue(end="2045-06-01T10:00")), 400, "params.card.end"),
            ("unknown encoder", dict(body=issue(encoder="back-office")), 400, "encoder"),
            ("unknown operation", dict(body={"encoder": "d12", "operation": "format"}), 400, "operation"),
            ("bad wait", dict(body=issue(), query="?wait=soon"), 400, "wait"),
            ("unknown query", dict(body=issue(), query="?force=1"), 400, "force"),
        ]
        before_state = self.service.emulator_state(self.token)
        before_total = self.service.journal_total(self.token)
        for name, kw, status, field in cases:
            with self.subTest(name):
                body = kw.pop("body", issue())
                query = kw.pop("query", "")
                s, h, j = self.call("POST", "/v1/jobs" + query, None if "raw" in kw else body, **kw)
                self.assertEqual(s, status, j)
                self.assertEqual(j["error"]["field"], field, j)
                self.assertTrue(j["error"]["message"], j)
                if status == 401:
                    self.assertIn("Bearer", h["www-authenticate"])
        # The unknown room: refused by name with the desk layer; without it there are no rooms at all.
        desk = self.ok("GET", "/v1/service")["desk"]
        s, _, j = self.call("GET", "/v1/rooms/9999/keys")
        self.assertEqual(s, 404 if desk else 501)
        if desk:
            s, _, j = self.call("POST", "/v1/jobs", {"encoder": "d12", "operation": "room_key",
                                                     "params": {"room": "9999", "action": "new", "nights": 1}})
            self.assertEqual((s, j["error"]["field"]), (400, "params.room"), j)
            s, _, j = self.call("POST", "/v1/jobs", {"encoder": "d12", "operation": "room_key",
                                                     "params": {"room": "9999", "action": "new"}})
            self.assertEqual((s, j["error"]["field"]), (400, "params.nights"), j)
            s, _, j = self.call("POST", "/v1/jobs", issue(begin="2025-01-01T10:00", end="2025-01-02T10:00"))
            self.assertEqual((s, j["error"]["field"]), (400, "params.card.end"), j)
        self.assertEqual(self.service.emulator_state(self.token), before_state)
        self.assertEqual(self.service.journal_total(self.token), before_total)

    def test_a_bad_card_field_is_refused_in_the_same_words_by_the_tool_and_the_api(self):
        guest_fields = {"site": 3413624, "lock": "0102-0304", "begin": "2030-06-15T11:00", "end": "2030-06-17T12:00"}
        staff_fields = {"site": 3413624, "begin": "2030-01-01T00:00", "end": "2030-12-31T23:50"}
        issued = {"site": 3413624, "issue": "2030-06-15T14:30"}
        cases = [
            ("guest", guest_fields, "card_no", 300),
            ("guest", guest_fields, "seq", 16),
            ("guest", guest_fields, "site", 16384),  # bits the card drops
            ("guest", guest_fields, "lock", "2000-0000"),
            ("guest", guest_fields, "begin", "2030-02-30T10:00"),
            ("guest", guest_fields, "end", "2030-06-15T10:00"),  # before the begin
            ("guest", guest_fields, "variant", "guest3"),
            ("group", staff_fields, "doors", 16),
            ("master", staff_fields, "byte4", 128),
            ("master", staff_fields, "time_of_day", "08:35"),
            ("building", staff_fields, "building", 16),
            ("time-set", issued, "week_day", 8),
            ("limit", issued, "limit", "5758"),
            ("limit", issued, "limit", "zz"),
            ("check-out", issued, "issue", "yesterday"),
        ]
        for kind, fields, key, bad in cases:
            with self.subTest(kind=kind, field=key, value=bad):
                card = {"kind": kind, **fields, key: bad}
                s, _, j = self.call("POST", "/v1/jobs", {"encoder": "d12", "operation": "issue", "params": {"card": card}})
                self.assertEqual((s, j["error"]["field"]), (400, f"params.card.{key}"), j)
                shown, reason = j["error"]["message"].split(" refused: ", 1)
                self.assertEqual(shown, json.dumps(bad), j)
                args = [kind, "--dry-run"]
                for name, value in card.items():
                    if name != "kind":
                        args += ["--" + name.replace("_", "-"), str(value)]
                r = self.service.run(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                option = "--" + key.replace("_", "-")
                self.assertIn(f'{option} "{bad}" refused: {reason}\n', r.stderr)

    def test_cors_answers_allowed_origins_by_name_never_star(self):
        own = f"http://127.0.0.1:{self.service.port}"
        s, h, _ = self.call("GET", "/v1/service", headers={"Origin": own})
        self.assertEqual((s, h.get("access-control-allow-origin")), (200, own))
        s, h, _ = self.call("OPTIONS", "/v1/jobs", token="", headers={"Origin": own,
                                                                     "Access-Control-Request-Method": "POST"})
        self.assertEqual(s, 204)
        self.assertEqual(h["access-control-allow-origin"], own)
        s, h, _ = self.call("OPTIONS", "/v1/jobs", token="", headers={"Origin": "http://attacker.example"})
        self.assertEqual(s, 403)
        self.assertNotIn("access-control-allow-origin", h)

    def test_a_websocket_needs_a_token_and_a_known_origin(self):
        ws = WebSocket(self.service.port)
        self.assertEqual(ws.status, 401)
        ws.close()
        ws = WebSocket(self.service.port, "kbt_" + "1" * 64)
        self.assertEqual(ws.status, 401)
        ws.close()
        ws = WebSocket(self.service.port, self.token, origin="http://attacker.example")
        self.assertEqual(ws.status, 403)
        ws.close()


class BadBytes(ServiceCase):
    """Bytes that are no UTF-8, quoted back in an answer, are written as U+FFFD;
    the service goes on serving."""

    REPLACED = "\ufffd"

    def raw(self, request_line, headers=b"", token=True):
        auth = b"Authorization: Bearer " + self.token.encode() + b"\r\n" if token else b""
        host = f"Host: 127.0.0.1:{self.service.port}\r\n".encode() if b"Host:" not in headers else b""
        return raw_request(self.service.port, request_line + b"\r\n" + host + auth + headers +
                           b"Connection: close\r\n\r\n")

    def test_a_bad_byte_is_answered_and_the_service_goes_on(self):
        cases = [
            # (what, request line, headers, with the token, status, the error's field, quoted back)
            ("Host", b"GET /v1/service HTTP/1.1", b"Host: \xff\r\n", False, 421, "Host", True),
            ("Origin", b"GET /v1/service HTTP/1.1", b"Origin: http://\xff.example\r\n", True, 403, "Origin", True),
            ("encoder in the path", b"GET /v1/encoders/%FF HTTP/1.1", b"", True, 404, "encoder", True),
            ("raw byte in the path", b"GET /v1/encoders/\xff HTTP/1.1", b"", True, 404, "encoder", True),
            ("state in the query", b"GET /v1/jobs?state=%FF HTTP/1.1", b"", True, 400, "state", False),
            ("unknown query name", b"GET /v1/jobs?%FF=1 HTTP/1.1", b"", True, 400, self.REPLACED, False),
            ("room", b"GET /v1/rooms/%C3/keys HTTP/1.1", b"", True, 404, "room", True),
            ("desk page", b"GET /desk/\xff HTTP/1.1", b"", False, 404, None, False),
            ("no route", b"GET /v1/\xff HTTP/1.1", b"", True, 404, None, False),
        ]
        for what, line, headers, token, status, field, quoted in cases:
            with self.subTest(what):
                got, body = self.raw(line, headers, token)
                self.assertEqual(got, status, body)
                if field is not None:
                    self.assertEqual(body["error"]["field"], field, body)
                if quoted:
                    self.assertIn(self.REPLACED, body["error"]["message"], body)
                # Still serving, with every front end.
                self.assertEqual(self.call("GET", "/v1/service")[0], 200, what)
        self.assertNotIn("terminate", self.service.run_log())


class StreamsEnd(ServiceCase):
    """An open event stream is closed (1008, with a sentence) once what it was opened with ends:
    the web desk's session signed out or its token revoked, a bearer token revoked. Others stay open."""

    def desk_stream(self, cookie):
        ws = WebSocket(self.service.port, origin=self.service.origin(), headers={"Cookie": cookie})
        self.assertEqual(ws.status, 101, ws.response)
        self.assertEqual(ws.message()["type"], "hello")
        return ws

    def token_stream(self, token):
        ws = WebSocket(self.service.port, token)
        self.assertEqual(ws.status, 101, ws.response)
        self.assertEqual(ws.message()["type"], "hello")
        return ws

    def assert_still_open(self, ws):
        self.ok("POST", "/v1/emulator/d12/reset")
        ws.until(lambda m: m.get("type") == "card_placed")

    def assert_closed(self, ws, words):
        closed = ws.closed_by_server()
        self.assertEqual(closed.code, 1008, closed.reason)
        self.assertIn(words, closed.reason)

    def test_signing_out_closes_the_session_s_streams_at_once(self):
        cookie = self.service.desk_cookie(self.token)
        other = self.service.desk_cookie(self.token)
        streams = [self.desk_stream(cookie), self.desk_stream(cookie)]
        others = [self.desk_stream(other), self.token_stream(self.token)]
        try:
            s, _, _ = self.call("POST", "/desk/signout", token="",
                                headers={"Cookie": cookie, "Origin": self.service.origin()})
            self.assertEqual(s, 204)
            for ws in streams:
                self.assert_closed(ws, "signed out")
            for ws in others:
                self.assert_still_open(ws)
            again = WebSocket(self.service.port, origin=self.service.origin(), headers={"Cookie": cookie})
            self.assertEqual(again.status, 401)
            again.close()
        finally:
            for ws in streams + others:
                ws.close()

    def test_revoking_a_token_closes_its_streams_and_its_desks(self):
        # Revoked by another process (kelbra token revoke): the streams find it by their own check.
        token = self.service.add_token("night-desk")
        desk = self.desk_stream(self.service.desk_cookie(token))
        bearer = self.token_stream(token)
        by_subprotocol = WebSocket(self.service.port, protocols=["kelbra.v1", "bearer." + token])
        self.assertEqual(by_subprotocol.status, 101)
        others = [self.token_stream(self.token), self.desk_stream(self.service.desk_cookie(self.token))]
        try:
            self.service.revoke_token("night-desk")
            self.assert_closed(bearer, "revoked")
            self.assert_closed(by_subprotocol, "revoked")
            self.assert_closed(desk, "signed out")
            for ws in others:
                self.assert_still_open(ws)
        finally:
            for ws in [desk, bearer, by_subprotocol] + others:
                ws.close()


    def test_a_token_made_again_under_a_revoked_name_does_not_revive_its_sessions(self):
        # kelbra token revoke clerk1 && kelbra token add clerk1: the old cookie is the old token's.
        token = self.service.add_token("clerk1", role="clerk")
        cookie = self.service.desk_cookie(token)
        stream = self.desk_stream(cookie)
        desk = {"Cookie": cookie, "Origin": self.service.origin()}
        read = {"encoder": "d12", "operation": "read_card"}
        try:
            self.assertEqual(self.call("POST", "/v1/jobs", read, token="", headers=desk)[0], 201)
            self.service.revoke_token("clerk1")
            again = self.service.add_token("clerk1", role="clerk")
            self.assertNotEqual(again, token)
            status, _, refused = self.call("POST", "/v1/jobs", read, token="", headers=desk)
            self.assertEqual(status, 401, refused)
            self.assertIn("signed out", refused["error"]["message"])
            self.assert_closed(stream, "signed out")
            fresh = self.service.desk_cookie(again)
            self.assertEqual(self.call("POST", "/v1/jobs", read, token="",
                                       headers={"Cookie": fresh, "Origin": self.service.origin()})[0], 201)
        finally:
            stream.close()


class Roles(ServiceCase):
    """What each role may do: a refusal answers 403 naming the role it needs, and is journalled."""

    def test_a_clerk_is_refused_an_emergency_card_and_the_refusal_is_journalled(self):
        clerk = self.service.add_token("clerk-e2e", role="clerk")
        manager = self.service.add_token("manager-e2e", role="manager")
        emergency = {"encoder": "d12", "operation": "issue", "params": {"card": {
            "kind": "emergency", "site": 3413624, "begin": "2030-01-01T00:00", "end": "2039-12-31T00:00"}}}
        before = self.card_image()
        status, _, refused = self.call("POST", "/v1/jobs?wait=30", emergency, token=clerk)
        self.assertEqual(status, 403, refused)
        self.assertEqual(refused["error"]["message"], "this needs the manager role; token clerk-e2e is a clerk")
        self.assertEqual(self.card_image(), before, "nothing reached the encoder")
        jobs = [e["job"] for e in self.ok("GET", "/v1/journal?actor=clerk-e2e")["entries"]]
        self.assertTrue(any(j["state"] == "error" and j["operation"] == "issue" and
                            "needs the manager role" in j["error"]["message"] for j in jobs), jobs)
        self.assertEqual(self.call("GET", "/v1/service", token=clerk)[2]["role"], "clerk")
        self.assertEqual(self.call("PUT", "/v1/rooms", {"csv": "room,lock\n0101,0101-0101\n"}, token=manager)[0], 403)
        self.assertEqual(self.call("POST", "/v1/emulator/d12/card", {}, token=manager)[0], 403)
        self.assertEqual(self.call("POST", "/v1/jobs?wait=30", emergency, token=manager)[0], 201)

    def test_an_expired_token_is_refused_with_a_sentence_saying_so(self):
        # The token list shows the expiry; a token is refused once it has passed (the unit tests move the clock).
        token = self.service.add_token("night-e2e", role="manager", expires="12h")
        self.assertEqual(self.call("GET", "/v1/service", token=token)[0], 200)
        listed = self.service.run("token", "list", *self.service.common()).stdout
        self.assertRegex(listed, r"(?m)^night-e2e  manager  made \S+  expires ")


class TokensFromBeforeRoles(unittest.TestCase):
    """A token file written before roles: its tokens act as admin, and the service warns at every start."""

    def test_an_old_token_file_loads_as_admin_with_a_warning(self):
        service = Service(ARGS.kelbra, windows=ARGS.windows)
        try:
            token = service.add_token("pms")
            tokens = os.path.join(service.state_dir, "tokens")
            with open(tokens) as f:
                lines = f.read().splitlines()
            with open(tokens, "w") as f:  # the old format: name, hash, created
                f.write("\n".join(" ".join(line.split()[:3]) if not line.startswith("#") else line
                                  for line in lines) + "\n")
            service.start()
            self.assertIn("warning kelbra serve: token pms was made before roles and acts as admin", service.run_log())
            self.assertEqual(service.request("GET", "/v1/service", token=token)[2]["role"], "admin")
            self.assertEqual(service.request("PUT", "/v1/rooms", {"csv": "room,lock\n0101,0101-0101\n"},
                                             token=token)[0], 200)
            listed = service.run("token", "list", *service.common()).stdout
            self.assertIn("pms  admin (made before roles", listed)
            service.run("token", "role", "pms", "clerk", *service.common())
            service.stop()
            service.start()
            self.assertNotIn("made before roles", service.run_log())
            self.assertEqual(service.request("GET", "/v1/service", token=token)[2]["role"], "clerk")
        finally:
            service.close()


class Head(ServiceCase):
    """HEAD answers GET's status and headers, Content-Length and Content-Type among them, and no body:
    on a kept-alive connection the next answer must start where it should."""

    def exchange(self, requests, extra=""):
        """Sends the requests on one connection (extra: header lines for each); each answer as (status line,
        headers, body)."""
        port = self.service.port
        with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
            wire = "".join(f"{m} {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n" +
                           (f"Authorization: Bearer {self.token}\r\n" if auth else "") +
                           ("Connection: close\r\n" if i == len(requests) - 1 else "") + extra + "\r\n"
                           for i, (m, path, auth) in enumerate(requests))
            sock.sendall(wire.encode())
            data = b""
            while chunk := sock.recv(65536):
                data += chunk
        answers = []
        for m, _, _ in requests:
            head, sep, data = data.partition(b"\r\n\r\n")
            self.assertTrue(sep, f"an answer is missing or torn: {head[:200]!r}")
            lines = head.decode().split("\r\n")
            headers = {k.lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
            length = 0 if m == "HEAD" else int(headers.get("content-length", "0"))
            body, data = data[:length], data[length:]
            headers.pop("connection", None)
            answers.append((lines[0], headers, body))
        self.assertEqual(data, b"", "bytes after the last answer: a HEAD sent a body")
        return answers

    def test_head_answers_get_s_status_and_headers_without_a_body(self):
        for path, auth in [("/", False), ("/desk/assets/app.js", False), ("/desk/assets/desk.css", False),
                           ("/desk/assets/icon.svg", False), ("/desk/assets/nothing.js", False),
                           ("/v1/service", True), ("/v1/service", False)]:
            with self.subTest(path=path, token=auth):
                head, get, after = self.exchange([("HEAD", path, auth), ("GET", path, auth), ("HEAD", path, auth)])
                self.assertEqual(head[0], get[0])
                self.assertEqual(head[1], get[1])
                self.assertEqual(after[:2], head[:2])
                self.assertEqual(head[2], b"")
                self.assertEqual(int(get[1]["content-length"]), len(get[2]))
                self.assertGreater(len(get[2]), 0)
                if path.startswith("/desk/assets/") and "nothing" not in path:
                    self.assertTrue(get[0].endswith("200 OK"), get[0])
                    self.assertRegex(get[1]["content-type"], r"^(text/(javascript|css)|image/svg\+xml)")

    def test_a_file_the_browser_holds_is_answered_304_without_a_body(self):
        get = self.exchange([("GET", "/desk/assets/app.js", False)])[0]
        etag = get[1]["etag"]
        held = self.exchange([("GET", "/desk/assets/app.js", False), ("HEAD", "/desk/assets/app.js", False),
                              ("GET", "/desk/assets/desk.css", False)], extra=f"If-None-Match: {etag}\r\n")
        for status, headers, body in held[:2]:
            self.assertTrue(status.endswith("304 Not Modified"), status)
            self.assertEqual(headers["etag"], etag)
            self.assertEqual(body, b"")
        self.assertTrue(held[2][0].endswith("200 OK"), "another file's ETag does not match")
        self.assertEqual(int(held[2][1]["content-length"]), len(held[2][2]))


class Limits(unittest.TestCase):
    """A service of its own: a short queue and short timeouts."""

    def setUp(self):
        self.service = Service(ARGS.kelbra, windows=ARGS.windows,
                               config="[service]\nqueue_limit = 2\nheader_timeout_seconds = 1\n")
        self.token = self.service.add_token("pms")
        self.service.start()

    def tearDown(self):
        self.service.close()

    def test_past_the_queue_bound_a_request_is_refused_503_with_retry_after(self):
        read = {"encoder": "d12", "operation": "read_card"}
        answers = [self.service.request("POST", "/v1/jobs", read, token=self.token)]
        # Until the encoder's worker takes the first job it still counts as waiting.
        first = answers[0][2]["id"]
        deadline = time.monotonic() + 10
        while (self.service.request("GET", f"/v1/jobs/{first}", token=self.token)[2]["state"] == "pending"
               and time.monotonic() < deadline):
            time.sleep(0.01)
        answers += [self.service.request("POST", "/v1/jobs", read, token=self.token) for _ in range(5)]
        statuses = [a[0] for a in answers]
        # One runs, two wait; the others are refused while those are there.
        self.assertEqual(statuses[:3], [201, 201, 201])
        refused = [a for a in answers if a[0] == 503]
        self.assertTrue(refused, statuses)
        for s, h, j in refused:
            self.assertGreaterEqual(int(h["retry-after"]), 1)
            self.assertEqual(j["error"]["code"], "queue_full")
        taken = [a[2]["id"] for a in answers if a[0] == 201]
        held = self.service.request("GET", "/v1/jobs?encoder=d12", token=self.token)[2]["jobs"]
        self.assertEqual(sorted(j["id"] for j in held), sorted(taken))
        # The other encoder has a queue of its own.
        self.assertEqual(self.service.request("POST", "/v1/jobs", {"encoder": "d12c", "operation": "read_card"},
                                              token=self.token)[0], 201)

    def test_a_slow_header_is_cut_off(self):
        with socket.create_connection(("127.0.0.1", self.service.port), timeout=30) as s:
            s.sendall(b"GET /v1/service HTTP/1.1\r\nHost: 127.0.0.1\r\n")  # and never the end of the header
            start = time.monotonic()
            self.assertEqual(s.recv(100), b"")  # the service closes the connection
            self.assertLess(time.monotonic() - start, 5)

    def test_sigterm_finishes_the_running_job_refuses_new_ones_and_exits_cleanly(self):
        read = {"encoder": "d12", "operation": "read_card"}
        running = self.service.request("POST", "/v1/jobs", read, token=self.token)[2]
        pending = self.service.request("POST", "/v1/jobs", issue(), token=self.token)[2]
        self.assertEqual(self.service.stop(), 0, self.service.log_text())
        log = self.service.log_text()
        self.assertIn("stopping", log)
        self.assertNotIn(self.token, log)
        # Started again on the same state, it shows how each job ended.
        self.service.start()
        ended = {j["id"]: j for j in self.service.request("GET", "/v1/jobs", token=self.token)[2]["jobs"]}
        self.assertEqual(ended[running["id"]]["state"], "done")
        self.assertEqual(ended[pending["id"]]["state"], "cancelled")
        self.assertEqual(self.service.emulator_state(self.token)["card"]["image"], BLANK)

    def test_sigterm_during_start_up_stops_it_cleanly_before_it_listens(self):
        # Another program writing the desk's journal holds the service in its
        # start-up, waiting for the journal, for as long as the test likes.
        self.service.stop()
        journal = sqlite3.connect(self.service.desk_journal, timeout=0, isolation_level=None)
        try:
            journal.execute("BEGIN IMMEDIATE")
            self.service.spawn()
            self.assertTrue(self.service.wait_for_log("kelbra serve: starting"), self.service.run_log())
            self.service.ask_to_stop()
            self.assertTrue(self.service.wait_for_log("asked to stop"), self.service.run_log())
        finally:
            journal.rollback()
            journal.close()
        self.assertEqual(self.service.process.wait(30), 0, self.service.run_log())
        log = self.service.run_log()
        self.assertIn("not listening: the stop came during start-up", log)
        self.assertIsNone(re.search(r"listening on|ready", log), log)
        self.assertTrue(log.rstrip().endswith("stopped"), log)
        # Nothing of it is left in the way of the next start.
        self.service.start()
        self.assertEqual(self.service.request("GET", "/v1/service", token=self.token)[0], 200)

    def test_a_job_processing_when_the_service_died_is_reported_interrupted_and_not_run_again(self):
        read = {"encoder": "d12", "operation": "read_card"}
        job = self.service.request("POST", "/v1/jobs", read, token=self.token)[2]
        deadline = time.monotonic() + 10
        while self.service.request("GET", f"/v1/jobs/{job['id']}", token=self.token)[2]["state"] != "processing":
            self.assertLess(time.monotonic(), deadline)
        self.service.kill()
        self.service.start()
        s, _, j = self.service.request("GET", f"/v1/jobs/{job['id']}", token=self.token)
        self.assertEqual(j["state"], "interrupted")
        self.assertIn("read it", j["error"]["message"])
        self.assertIn(f"job {job['id']}", self.service.log_text())
        entries = self.service.request("GET", f"/v1/journal?job={job['id']}", token=self.token)[2]["entries"]
        self.assertEqual([e["job"]["state"] for e in entries], ["interrupted", "processing", "pending"])


class Faults(ServiceCase):
    """Faults staged on the emulated encoder over the API: the next job fails as the driver makes it fail,
    the one after runs normally."""

    def faults(self, encoder="d12"):
        return self.ok("GET", f"/v1/emulator/{encoder}/faults")["faults"]

    def test_a_staged_fault_fails_the_next_job_with_the_driver_s_result_and_the_job_after_runs(self):
        desk = self.ok("GET", "/v1/service")["desk"]
        key = issue(number=5)
        # fault, the job it fails, the driver's result, the desk's name of the failure, words of the sentence,
        # whether the card was written, whether the fault stays staged
        if desk:  # every card is read back after it is written
            cases = [
                ("fail_next_write", key, 1006, "write-failed", "could not be written", False, False),
                ("fail_next_read", key, 1006, "read-back-failed", "written but could not be read back", True, False),
                ("card_keeps_bytes", key, 0, "mismatch", "does not hold what was written", False, True),
            ]
        else:
            cases = [
                ("fail_next_write", key, 1006, None, "error 1006", False, False),
                ("fail_next_read", {"operation": "read_card"}, 1006, None, "error 1006", False, False),
            ]
        for encoder in ("d12", "d12c"):
            for fault, body, code, failure, words, written, stays in cases:
                with self.subTest(encoder=encoder, fault=fault):
                    self.ok("POST", f"/v1/emulator/{encoder}/reset")
                    job = dict(body, encoder=encoder)
                    staged = self.ok("PUT", f"/v1/emulator/{encoder}/faults", {"faults": [fault]})
                    self.assertEqual(staged, {"encoder": encoder, "faults": [fault]})
                    failed = self.job(job)
                    self.assertEqual(failed["state"], "error", failed)
                    self.assertEqual(failed["error"]["code"], code, failed)
                    self.assertIn(words, failed["error"]["message"])
                    # The emulator's own words for its staged fault, as the kelbra tool adds them.
                    if code == 1006:
                        self.assertIn(STAGED_FAULT_WORDS, failed["error"]["message"])
                    else:
                        self.assertNotIn("emulated encoder", failed["error"]["message"])
                    if failure:
                        self.assertEqual(failed["result"]["error"]["failure"], failure, failed)
                        self.assertEqual(failed["result"]["error"]["message"], failed["error"]["message"])
                    self.assertEqual(self.ok("GET", f"/v1/jobs/{failed['id']}")["error"], failed["error"])
                    self.assertEqual(self.card_image(encoder) != BLANK, written)
                    self.assertEqual(self.faults(encoder), [fault] if stays else [])
                    if stays:
                        self.ok("DELETE", f"/v1/emulator/{encoder}/faults")
                    after = self.job(job)
                    self.assertEqual(after["state"], "done", after)
                    if job["operation"] == "issue":
                        self.assertEqual(self.card_image(encoder), after["result"]["card"]["image"])

    def test_staging_replaces_the_set_listing_shows_it_and_clearing_empties_it(self):
        ws = WebSocket(self.service.port, self.token)
        ws.message()  # hello
        staged = self.ok("PUT", "/v1/emulator/d12/faults", {"faults": ["fail_next_read", "card_keeps_bytes"]})
        # Listed in one order whatever the order asked, as the emulator's state holds them.
        self.assertEqual(staged["faults"], ["card_keeps_bytes", "fail_next_read"])
        self.assertEqual(self.faults(), ["card_keeps_bytes", "fail_next_read"])
        self.assertEqual(self.service.emulator_state(self.token)["faults"],
                         {"card_keeps_bytes": True, "fail_next_write": False, "fail_next_read": True})
        self.assertEqual(self.faults("d12c"), [])  # each encoder has its own
        self.assertEqual(self.ok("PUT", "/v1/emulator/d12/faults", {"faults": ["fail_next_write"]})["faults"],
                         ["fail_next_write"])
        self.assertEqual(self.faults(), ["fail_next_write"])
        self.assertEqual(self.ok("DELETE", "/v1/emulator/d12/faults"), {"encoder": "d12", "faults": []})
        self.assertEqual(self.faults(), [])
        self.ok("PUT", "/v1/emulator/d12c/faults", {"faults": ["fail_next_write"]})
        self.assertEqual(self.ok("PUT", "/v1/emulator/d12c/faults", {"faults": []})["faults"], [])
        self.assertEqual(self.faults("d12c"), [])
        events = ws.until(lambda m: m["type"] == "faults_staged" and m["encoder"] == "d12c" and not m["faults"])
        self.assertEqual([(m["encoder"], m["faults"]) for m in events if m["type"] == "faults_staged"],
                         [("d12", ["card_keeps_bytes", "fail_next_read"]), ("d12", ["fail_next_write"]),
                          ("d12", []), ("d12c", ["fail_next_write"]), ("d12c", [])])
        ws.close()

    def test_a_reset_clears_the_staged_faults_and_publishes_that(self):
        ws = WebSocket(self.service.port, self.token)
        ws.message()  # hello
        self.ok("POST", "/v1/emulator/d12/reset")  # nothing staged: the faults are not published
        self.ok("PUT", "/v1/emulator/d12/faults", {"faults": ["fail_next_write", "card_keeps_bytes"]})
        self.ok("POST", "/v1/emulator/d12/reset")
        self.assertEqual(self.faults(), [])
        events = ws.until(lambda m: m["type"] == "faults_staged" and not m["faults"])
        self.assertEqual([(m["type"], m["encoder"], m.get("faults")) for m in events
                          if m["type"] in ("card_placed", "faults_staged")],
                         [("card_placed", "d12", None),
                          ("faults_staged", "d12", ["card_keeps_bytes", "fail_next_write"]),
                          ("card_placed", "d12", None), ("faults_staged", "d12", [])])
        ws.close()

    def test_refused_requests_stage_nothing(self):
        self.ok("PUT", "/v1/emulator/d12/faults", {"faults": ["card_keeps_bytes"]})
        port = self.service.port
        put = "PUT"
        good = {"faults": ["fail_next_write"]}
        # method, path, request, status, field, words of the message
        cases = [
            ("empty body", put, "/v1/emulator/d12/faults", dict(raw=b""), 400, "body", "JSON object"),
            ("bad JSON", put, "/v1/emulator/d12/faults", dict(raw=b'{"faults": ['), 400, "body", "JSON"),
            ("not an object", put, "/v1/emulator/d12/faults", dict(body=["fail_next_write"]), 400, "body",
             "JSON object"),
            ("no faults", put, "/v1/emulator/d12/faults", dict(body={}), 400, "faults", "fail_next_write"),
            ("faults not a list", put, "/v1/emulator/d12/faults", dict(body={"faults": "fail_next_write"}), 400,
             "faults", "give a list"),
            ("faults null", put, "/v1/emulator/d12/faults", dict(body={"faults": None}), 400, "faults",
             "give a list"),
            ("unknown fault", put, "/v1/emulator/d12/faults",
             dict(body={"faults": ["fail_next_write", "remove_card_mid_write"]}), 400, "faults[1]",
             "card_keeps_bytes, fail_next_write, fail_next_read"),
            ("a fault as a number", put, "/v1/emulator/d12/faults", dict(body={"faults": [2]}), 400, "faults[0]",
             "fail_next_write"),
            ("a fault named twice", put, "/v1/emulator/d12/faults",
             dict(body={"faults": ["fail_next_read", "fail_next_read"]}), 400, "faults[1]", "once"),
            ("unknown field", put, "/v1/emulator/d12/faults", dict(body=good | {"count": 3}), 400, "count",
             "accepted: faults"),
            ("unknown query", put, "/v1/emulator/d12/faults?count=3", dict(body=good), 400, "count", "accepted"),
            ("unknown query on clearing", "DELETE", "/v1/emulator/d12/faults?all=1", {}, 400, "all", "accepted"),
            ("unknown encoder", put, "/v1/emulator/front9/faults", dict(body=good), 404, "encoder", "/v1/encoders"),
            ("no token", put, "/v1/emulator/d12/faults", dict(body=good, token=""), 401, "Authorization", "token"),
            ("foreign Host", put, "/v1/emulator/d12/faults",
             dict(body=good, headers={"Host": f"attacker.example:{port}"}), 421, "Host", "service.hosts"),
            ("foreign Origin", "DELETE", "/v1/emulator/d12/faults",
             dict(headers={"Origin": "http://attacker.example"}), 403, "Origin", "allowed_origins"),
        ]
        before = self.service.emulator_state(self.token)
        for name, method, path, kw, status, field, words in cases:
            with self.subTest(name):
                s, _, j = self.call(method, path, kw.pop("body", None), **kw)
                self.assertEqual((s, j["error"].get("field")), (status, field), j)
                self.assertIn(words, j["error"]["message"])
        s, h, j = self.call("POST", "/v1/emulator/d12/faults", good)
        self.assertEqual((s, h["allow"]), (405, "GET, PUT, DELETE"), j)
        self.assertEqual(self.service.emulator_state(self.token), before)
        self.assertEqual(self.faults(), ["card_keeps_bytes"])


class PrivateFiles(unittest.TestCase):
    """Under the usual umask 022, what holds guest data, card images or keys is the service account's alone."""

    def setUp(self):
        self.umask = os.umask(0o022)  # the service and the tool inherit it
        self.service = Service(ARGS.kelbra, windows=ARGS.windows)
        self.token = self.service.add_token("pms")
        self.service.start()

    def tearDown(self):
        self.service.close()
        os.umask(self.umask)

    def mode(self, path):
        return oct(os.stat(path).st_mode & 0o777)

    def test_the_state_folder_journals_and_tokens_are_owner_only(self):
        s = self.service
        status, _, job = s.request("POST", "/v1/jobs?wait=30", issue(), token=self.token)
        self.assertEqual((status, job["state"]), (201, "done"), job)
        # While the service holds the journal (the desk's, or without the desk
        # its own in the state folder), SQLite keeps its -wal and -shm beside it.
        desk = [s.desk_journal + suffix for suffix in ("", "-wal", "-shm")] if os.path.exists(s.desk_journal) else []
        database = desk or [os.path.join(s.state_dir, "journal.sqlite" + suffix) for suffix in ("", "-wal", "-shm")]
        for path in database + [os.path.join(s.state_dir, "tokens")]:
            self.assertEqual(self.mode(path), "0o600", path)
        self.assertEqual(self.mode(s.state_dir), "0o700")
        s.stop()
        if not desk:
            return  # a build without the desk layer
        # The tool's room key: a journal in a folder it makes.
        journal = os.path.join(s.dir, "front", "journal.sqlite")
        config = os.path.join(s.dir, "cli.toml")
        rooms = os.path.join(s.dir, "rooms.csv")
        with open(config, "w") as f:
            f.write(f"[hotel]\nsite = 3413624\n[desk]\nencoder = 'd12'\n[journal]\npath = '{journal}'\n")
        with open(rooms, "w") as f:
            f.write("room,lock\n0305,0102-0305\n")
        env = dict(s.env, KELBRA_CONFIG=config)
        for args in (["emulator", "reset"], ["rooms", "import", rooms], ["key", "new", "--room", "0305", "--nights", "1"]):
            r = subprocess.run([ARGS.kelbra, *args], env=env, capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, f"{args}: {r.stderr}")
        self.assertEqual(self.mode(os.path.dirname(journal)), "0o700")
        self.assertEqual(self.mode(journal), "0o600")


class WithoutEmulator(unittest.TestCase):
    """A service started without the emulator's controls serves none of them, faults included."""

    def test_the_emulator_s_routes_answer_404(self):
        service = Service(ARGS.kelbra, windows=ARGS.windows, emulator=False)
        try:
            token = service.add_token("pms")
            service.start()
            for method, path, body in [("GET", "/v1/emulator/d12/faults", None),
                                       ("PUT", "/v1/emulator/d12/faults", {"faults": ["fail_next_write"]}),
                                       ("DELETE", "/v1/emulator/d12/faults", None),
                                       ("GET", "/v1/emulator/d12", None)]:
                with self.subTest(f"{method} {path}"):
                    s, _, j = service.request(method, path, body, token=token)
                    self.assertEqual((s, j["error"]["code"]), (404, "no_emulator"), j)
                    self.assertIn("service.emulator = true", j["error"]["message"])
            self.assertFalse(service.request("GET", "/v1/service", token=token)[2]["emulator"])
        finally:
            service.close()


class Concurrency(ServiceCase):
    def test_fifty_clients_two_encoders_every_card_one_jobs(self):
        encoders = ["d12", "d12c"]
        # Reads between the writes show what each encoder held at that moment.
        requests = []
        for i in range(50):
            e = encoders[i % 2]
            if i % 5 == 4:
                requests.append({"encoder": e, "operation": "read_card"})
            else:
                requests.append(issue(e, number=i, lock=f"01{i:02d}-0304"))

        def client(body):
            return self.service.request("POST", "/v1/jobs?wait=60", body, token=self.token, timeout=120)

        with concurrent.futures.ThreadPoolExecutor(max_workers=50) as pool:
            answers = list(pool.map(client, requests))
        self.assertTrue(all(a[0] == 201 for a in answers), [a[0] for a in answers])
        jobs = [a[2] for a in answers]
        self.assertEqual(len({j["id"] for j in jobs}), 50)  # every job answered once, each its own
        self.assertTrue(all(j["state"] == "done" for j in jobs), [j["state"] for j in jobs])
        for j, body in zip(jobs, requests):
            if body["operation"] == "issue":
                self.assertEqual(j["result"]["card"]["fields"]["card_number"]["value"],
                                 str(body["params"]["card"]["card_no"]))

        # Per encoder, the jobs ran in the order their processing entries were
        # written (one at a time): a read holds the card of the write that ran
        # last before it, and the card left on the encoder is the last write's.
        ids = {j["id"] for j in jobs}
        # Read by the cursor, a page at a time: no entry skipped, none twice.
        entries = []
        page = self.ok("GET", "/v1/journal?limit=40")
        total = page["total"]
        for _ in range(1000):
            entries += page["entries"]
            if "next" not in page:
                break
            page = self.ok("GET", f"/v1/journal?limit=40&before={page['next']}")
        self.assertEqual(len(entries), total)
        self.assertEqual(len({(e["at"], e["job"]["id"], e["job"]["state"]) for e in entries}), total)
        entries.reverse()
        mine = [e["job"] for e in entries if e["job"]["id"] in ids]
        self.assertEqual(len(mine), 150)
        outcome = {j["id"]: j for j in mine if j["state"] == "done"}
        self.assertEqual(len(outcome), 50)
        last_written = {e: BLANK for e in encoders}
        for job in (j for j in mine if j["state"] == "processing"):
            done = outcome[job["id"]]
            if job["operation"] == "issue":
                last_written[job["encoder"]] = done["result"]["card"]["image"]
            else:
                self.assertEqual(done["result"]["card"]["image"], last_written[job["encoder"]], job["id"])
        for e in encoders:
            self.assertEqual(self.card_image(e), last_written[e])


class Docs(ServiceCase):
    """docs/service.md: a curl example per route, each run here."""

    def test_every_curl_example_runs_and_every_route_has_one(self):
        if not ARGS.docs or not os.path.exists(ARGS.docs):
            self.skipTest("no docs/service.md given")
        text = open(ARGS.docs).read()
        blocks = re.findall(r"```sh\n(.*?)```", text, re.S)
        commands = [b for b in blocks if "curl" in b]
        self.assertTrue(commands)
        covered = set()
        env = dict(os.environ, KELBRA_URL=f"http://127.0.0.1:{self.service.port}", KELBRA_TOKEN=self.token)
        self.ok("POST", "/v1/emulator/d12/card", {})
        for cmd in commands:
            with self.subTest(cmd.strip().splitlines()[0]):
                for m in re.finditer(r"curl\b(.*?)(?:\n(?!\s)|$)", cmd, re.S):
                    args = m.group(1)
                    method = re.search(r"-X (\w+)", args)
                    path = re.search(r"\$KELBRA_URL(/[^\"' ]*)", args)
                    if path:
                        verb = method.group(1) if method else ("POST" if " -d " in args else "GET")
                        covered.add(route_of(verb, path.group(1)))
                r = subprocess.run(["bash", "-euo", "pipefail", "-c", cmd], env=env, capture_output=True, text=True,
                                   timeout=60)
                self.assertEqual(r.returncode, 0, f"{cmd}\n{r.stdout}\n{r.stderr}")
        covered.discard(None)
        self.assertEqual(covered | {("GET", "/v1/events")}, documented_routes())


# What the Windows build runs under Wine: every route, the lifecycle, the
# refusals, the staged faults, the bounds and the stop.
CORE = ["Routes", "Lifecycle", "Refusals", "Faults", "Limits"]


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--kelbra", required=True)
    p.add_argument("--windows", action="store_true")
    p.add_argument("--docs")
    ARGS, rest = p.parse_known_args()
    names = rest or (CORE if ARGS.windows else [])
    loader = unittest.defaultTestLoader
    module = sys.modules[__name__]
    suite = loader.loadTestsFromNames(names, module) if names else loader.loadTestsFromModule(module)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
