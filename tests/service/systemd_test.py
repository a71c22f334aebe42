"""kelbra serve as systemd runs it (Type=notify, StandardError=journal),
without systemd: the test plays the service manager.

- $NOTIFY_SOCKET: READY=1 only once the HTTP API listens, WATCHDOG=1 at half
  of $WATCHDOG_USEC, STOPPING=1 at SIGTERM; nothing breaks without it.
- $JOURNAL_STREAM naming standard error: "<6>"/"<4>"/"<3>" lines without a
  time of their own; otherwise a UTC time and a level word on every line.
- A listen address not up yet ([::1] in a network namespace whose loopback is
  down): the service says it waits, listens once the address comes, and is
  ready only then; a start that fails is logged at level error.

usage: systemd_test.py --kelbra PATH
"""

import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service_harness import Service, request  # noqa: E402

KELBRA = None
STAMPED = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z (error|warning|info) kelbra serve: \S")


class ServiceManager:
    """The notification socket of a service manager: a Unix datagram socket."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kelbra-notify-")
        self.path = os.path.join(self.dir, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.messages = []

    def wait_for(self, wanted, timeout=30):
        """Reads datagrams until one holds the line wanted; the messages read so far."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                message = self.sock.recv(4096).decode()
            except socket.timeout:
                break
            self.messages.append((time.monotonic(), message))
            if wanted in message.split("\n"):
                return True
        return False

    def close(self):
        self.sock.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Notify(unittest.TestCase):
    def setUp(self):
        self.manager = ServiceManager()
        self.service = Service(KELBRA, emulator=False)
        self.service.add_token("desk")

    def tearDown(self):
        self.service.close()
        self.manager.close()

    def test_ready_watchdog_and_stopping(self):
        self.service.env.update(NOTIFY_SOCKET=self.manager.path, WATCHDOG_USEC="400000")
        self.service.spawn()
        self.assertTrue(self.manager.wait_for("READY=1"), self.service.run_log())
        # Ready means answering: the HTTP API is up when READY=1 is sent.
        log = self.service.run_log()
        port = int(re.search(r"listening on 127\.0\.0\.1:(\d+)", log).group(1))
        self.assertEqual(request(port, "GET", "/v1/service")[0], 401)
        self.assertIn("kelbra serve: ready", log)
        ready_at = self.manager.messages[-1][0]
        # Half of 0.4 s: some five pings in 1.2 s; far fewer would let systemd
        # kill a healthy service, far more would be a busy loop.
        self.assertTrue(self.manager.wait_for("never said", timeout=1.2) is False)
        pings = [t for t, m in self.manager.messages if m == "WATCHDOG=1" and t >= ready_at]
        self.assertGreaterEqual(len(pings), 2, self.manager.messages)
        self.assertLessEqual(len(pings), 8, self.manager.messages)
        self.service.ask_to_stop()
        self.assertTrue(self.manager.wait_for("STOPPING=1"), self.manager.messages)
        self.assertEqual(self.service.process.wait(30), 0, self.service.run_log())
        stopping = next(m for _, m in self.manager.messages if "STOPPING=1" in m)
        self.assertIn("STATUS=", stopping)

    def test_without_a_socket_nothing_is_sent_and_it_runs(self):
        self.service.env.pop("NOTIFY_SOCKET", None)
        self.service.env["WATCHDOG_USEC"] = "100000"
        self.service.start()
        self.assertFalse(self.manager.wait_for("READY=1", timeout=0.5))
        self.assertEqual(self.service.stop(), 0, self.service.run_log())


class Levels(unittest.TestCase):
    def setUp(self):
        self.service = Service(KELBRA, emulator=False)

    def tearDown(self):
        self.service.close()

    def test_journal_lines_carry_a_priority_and_no_time(self):
        # The log file is standard error: as systemd does, name its device and inode.
        open(self.service.log_path, "a").close()
        st = os.stat(self.service.log_path)
        self.service.env["JOURNAL_STREAM"] = f"{st.st_dev}:{st.st_ino}"
        self.service.start()
        self.assertEqual(self.service.stop(), 0)
        lines = self.service.run_log().splitlines()
        self.assertTrue(lines)
        for line in lines:
            self.assertRegex(line, r"^<[346]>\S", line)
            self.assertNotRegex(line, r"\d{4}-\d\d-\d\dT\d\d:\d\d", "a second time stamp under the journal")
        # No token yet: a warning; the rest is information.
        self.assertTrue(any(line.startswith("<4>no token yet") for line in lines), lines)
        self.assertIn("<6>starting", lines)

    def test_a_stream_that_is_not_standard_error_is_not_the_journal(self):
        self.service.env["JOURNAL_STREAM"] = "1:1"
        self.service.start()
        self.assertEqual(self.service.stop(), 0)
        lines = self.service.run_log().splitlines()
        for line in lines:
            self.assertRegex(line, STAMPED)
        self.assertTrue(any(" warning kelbra serve: no token yet" in line for line in lines), lines)

    def test_a_failed_start_under_the_journal_is_an_error_line(self):
        self.service.add_token("desk")
        with open(self.service.config, "a") as f:
            f.write("[service]\nlisten = ['127.0.0.1']\n")
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            open(self.service.log_path, "a").close()
            st = os.stat(self.service.log_path)
            self.service.env["JOURNAL_STREAM"] = f"{st.st_dev}:{st.st_ino}"
            with open(self.service.log_path, "a") as err:
                r = subprocess.run(self.service.command("serve", "--port", str(taken.getsockname()[1]),
                                                        *self.service.common()),
                                   env=self.service.env, stdout=subprocess.DEVNULL, stderr=err, timeout=60)
            self.assertEqual(r.returncode, 2)
        with open(self.service.log_path) as f:
            log = f.read()
        self.assertRegex(log, r"(?m)^<3>not started: cannot listen on 127\.0\.0\.1 port \d+: .*another program")
        self.assertNotIn("kelbra: ", log, "the reason told twice")


def in_namespace_of(pid, *command):
    return subprocess.run(["nsenter", "-t", str(pid), "-n", *command], capture_output=True, text=True, timeout=30)


class ListenAddressNotUpYet(unittest.TestCase):
    def setUp(self):
        probe = subprocess.run(["unshare", "-n", "true"], capture_output=True)
        if probe.returncode != 0 or not shutil.which("nsenter") or not shutil.which("ip"):
            self.skipTest("no network namespace here (unshare -n, nsenter, ip as root)")
        self.manager = ServiceManager()
        self.service = Service(KELBRA, emulator=False)
        self.service.add_token("desk")
        with open(self.service.config, "a") as f:
            f.write("[service]\nlisten = ['::1']\n")
        # Its own network, whose loopback is down: ::1 is not there yet.
        self.service.wrapper = ["unshare", "-n"]
        self.service.env["NOTIFY_SOCKET"] = self.manager.path

    def tearDown(self):
        self.service.close()
        self.manager.close()

    def test_waits_for_the_address_then_listens_and_is_ready(self):
        self.service.spawn()
        self.assertTrue(self.service.wait_for_log("trying again every 2 s"), self.service.run_log())
        self.assertIsNone(self.service.process.poll())
        self.assertFalse(self.manager.wait_for("READY=1", timeout=0.5), "ready before it listens")
        up = in_namespace_of(self.service.process.pid, "ip", "link", "set", "lo", "up")
        self.assertEqual(up.returncode, 0, up.stderr)
        self.assertTrue(self.manager.wait_for("READY=1", timeout=30), self.service.run_log())
        log = self.service.run_log()
        self.assertRegex(log, r"warning kelbra serve: cannot listen on ::1 port \d+: .*trying again")
        self.assertRegex(log, r"listening on \[::1\]:\d+")
        self.assertEqual(log.count("trying again"), 1, "the wait is said once, not at every try")
        self.assertEqual(self.service.stop(), 0, log)

    def test_a_stop_while_it_waits_ends_it_at_once(self):
        self.service.spawn()
        self.assertTrue(self.service.wait_for_log("trying again every 2 s"), self.service.run_log())
        self.service.ask_to_stop()
        self.assertEqual(self.service.process.wait(10), 0, self.service.run_log())
        self.assertIn("not listening: the stop came during start-up", self.service.run_log())
        self.assertFalse(any("READY=1" in m for _, m in self.manager.messages))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--kelbra", required=True)
    args, rest = parser.parse_known_args()
    KELBRA = args.kelbra
    unittest.main(argv=[sys.argv[0]] + rest)
