#!/usr/bin/env python3
"""The Windows build's MQTT front end under Wine: kelbra.exe serve (as
`cmake --install` ships it, beside the emulated drivers) as one desk of a
chain, against a native Mosquitto broker on loopback, with a PMS client
in Python.

    wine_desk_test.py --prefix INSTALLED_WIN32_PREFIX
    wine_desk_test.py --install-from BUILD_DIR --cmake CMAKE   (installs the tool and the emulator first)

Exit 0 passed, 1 failed, 77 skipped (no Wine, mosquitto or paho; under CI a failure).
"""
from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent))


from chain import Broker, Desk, Failures, require  # noqa: E402
from wine_prefix import WinePrefix, install_kit, windows_path  # noqa: E402

require("wine desk", ["wine", "wineserver", "mosquitto", "mosquitto_passwd"])
from pms import Pms  # noqa: E402
from stay import stay  # noqa: E402


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--prefix", type=lambda p: Path(p).resolve())
    ap.add_argument("--install-from", type=Path)
    ap.add_argument("--cmake", default="cmake")
    args = ap.parse_args()
    work = Path(tempfile.mkdtemp(prefix="kelbra-wine-desk-"))
    prefix = args.prefix
    if args.install_from:
        prefix = work / "prefix"
        install_kit(args.cmake, args.install_from, prefix)
    if prefix is None:
        ap.error("--prefix or --install-from is needed")
    exe = prefix / "bin" / "kelbra.exe"
    wine = WinePrefix(work / "wine")
    found = Failures(shown=None)
    failures, check = found.items, found.check

    key = os.urandom(32)
    broker = Broker(work / "broker", "berlin", ["win1"], ["pms"])
    desk_dir = work / "win1"
    desk = Desk(exe, desk_dir, broker, "berlin", "win1", {"pms": key},
                extra_env=wine.variables,
                command=["wine", str(exe), "serve", "--config", windows_path(desk_dir / "kelbra.toml"),
                         "--state-dir", windows_path(desk_dir / "state")])
    desk.env["KELBRA_EMULATOR_DIR"] = windows_path(desk_dir / "emulator")
    pms = Pms("127.0.0.1", broker.port, "pms", key, username="pms", password=broker.password)
    try:
        wine.start(timeout=120)
        broker.start()
        pms.start()
        # A keys file others may read (Wine shows the mode's "others" bits as an
        # entry for Everyone in the file's access list): refused, and the log
        # says how to make it private; MQTT is not optional here, so the
        # service does not start without it (exit 2) and is never ready.
        keys_file = desk_dir / "pms-keys"
        keys_file.chmod(0o644)
        desk.start()
        line = desk.wait_log(["mqtt:", "may be read by Everyone", "icacls"], 90)
        check(line is not None, "a keys file Everyone may read was not refused")
        if line:
            print(f"wine desk: {line}")
        try:
            code = desk.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            code = None
        check(code == 2, f"the service with its MQTT front end refused did not end with exit 2 (it gave {code})")
        check(desk.wait_log(["ready:"], 1) is None, "the service said ready with its MQTT front end refused")
        check(pms.statuses.get(("berlin", "win1"), {}).get("state") != "online", "the refused desk came online")
        desk.stop()
        keys_file.chmod(0o600)
        desk.start()
        status = pms.wait_status("berlin", "win1", "online", 60)
        print(f"wine desk: kelbra.exe online: {status}")
        cards = []
        begin, end = stay(2)
        for i in range(20):
            params = {"card": {"kind": "guest", "site": 3413624, "card_no": i, "lock": f"0107-03{i + 1:02d}",
                               "begin": begin, "end": end}}
            cards.append(pms.request("berlin", "win1", "card:issue", params, request_id=f"w{i:03d}"))
        for rid in cards:
            reply = pms.wait(rid, 60)
            check(reply.signed_ok, f"{rid}: the reply's signature (Windows CNG) does not verify")
            check(reply.body["status"] == "done", f"{rid}: {reply.body}")
        last = pms.replies[cards[-1]][0].body["job"]["result"]["card"]["image"]
        check(desk.emulator_card() == last, "the emulated encoder does not hold the last card")
        pms.resend(cards[0])
        check(pms.wait_until(lambda: len(pms.replies[cards[0]]) >= 2, 30), "no answer to the redelivery")
        again = pms.replies[cards[0]][-1].body
        check(again["repeated"] is True and again["job"]["id"] == pms.replies[cards[0]][0].body["job"]["id"],
              f"the redelivery made another job: {again}")
        bad = pms.request("berlin", "win1", "card:issue", {}, request_id="w-unsigned", unsigned=True)
        refusal = pms.wait(bad, 30).body
        check(refusal["status"] == "refused" and refusal["error"]["code"] == "unsigned", f"unsigned: {refusal}")
        stale = pms.request("berlin", "win1", "card:issue", {}, request_id="w-stale", timestamp=int(time.time()) - 900)
        refusal = pms.wait(stale, 30).body
        check(refusal["error"] and refusal["error"]["code"] == "stale", f"stale: {refusal}")
        jobs = {line["job"]["id"] for line in desk.journal() if line["job"]["state"] == "done"}
        check(len(jobs) == 20, f"{len(jobs)} jobs done in the desk's journal, 20 expected")
        desk.kill()
        status = pms.wait_status("berlin", "win1", "offline", 60)
        print(f"wine desk: after the kill, the last will: {status}")
    except Exception as e:  # a hung or missing piece: report it as a failure, with the desk's log
        check(False, f"{type(e).__name__}: {e}")
    finally:
        try:
            pms.stop()
        except Exception:
            pass
        desk.kill()
        wine.stop()
        broker.stop()
        if failures:
            log = desk_dir / "serve.log"
            if log.exists():
                print(log.read_text(errors="replace")[-3000:])
        shutil.rmtree(work, ignore_errors=True)
    print(f"wine desk: {'FAILED' if failures else 'passed'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
