"""kelbra serve's reload: SIGHUP to the service's process id, with a good and
with a bad new configuration. A good one restarts the FIAS interface on its
new port and names the [service] change that waits for a restart; a bad one
is refused with its reason and everything runs on as it was; a front end
whose new port is held runs on with its old one.

usage: reload_test.py --kelbra PATH
"""

import argparse
import os
import signal
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service_harness import Service  # noqa: E402

KELBRA = None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listens(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5):
            return True
    except OSError:
        return False


class Reload(unittest.TestCase):
    def setUp(self):
        self.fias_port = free_port()
        self.service = Service(KELBRA, config=self.config(self.fias_port, queue_limit=8))
        self.token = self.service.add_token("monitor", role="manager")
        self.service.start()

    def tearDown(self):
        self.service.close()

    @staticmethod
    def config(fias_port, queue_limit, fias_extra=""):
        return (f"[service]\nqueue_limit = {queue_limit}\n"
                f"[fias]\nrole = \"server\"\nhost = \"127.0.0.1\"\nport = {fias_port}\n{fias_extra}")

    def rewrite(self, text):
        # The harness's own first lines ([hotel], [journal]) stay.
        with open(self.service.config) as f:
            head = f.read().split("[service]")[0]
        with open(self.service.config, "w") as f:
            f.write(head + text)

    def reload(self):
        """SIGHUP, and the log of that reload once it has ended (bounded)."""
        before = self.service.run_log().count("reload asked (SIGHUP)")
        self.service.process.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            log = self.service.run_log()
            if log.count("reload asked (SIGHUP)") > before:
                last = log[log.rindex("reload asked (SIGHUP)"):]
                if "reloaded (SIGHUP)" in last or "reload refused:" in last:
                    return last
            self.assertIsNone(self.service.process.poll(), self.service.log_text())
            time.sleep(0.05)
        self.fail("no reload in the log:\n" + self.service.log_text())

    def fias_address(self):
        status, _, info = self.service.request("GET", "/v1/service", token=self.token)
        self.assertEqual(status, 200, info)
        return info["front_ends"]["fias"]

    def test_a_good_configuration_restarts_the_front_end_and_names_what_waits(self):
        moved = free_port()
        self.rewrite(self.config(moved, queue_limit=9))
        log = self.reload()
        self.assertIn(f"fias: listening for the PMS on 127.0.0.1:{moved}", log)
        self.assertIn("[service] queue_limit changed", log)
        self.assertIn("reloaded (SIGHUP): tokens 1; front ends changed: fias; waiting for a restart: [service]", log)
        self.assertTrue(listens(moved))
        self.assertFalse(listens(self.fias_port))
        fias = self.fias_address()
        self.assertEqual((fias["up"], fias["address"]), (True, f"127.0.0.1:{moved}"))
        # Nothing more changed: the next reload restarts nothing, and still names what waits.
        log = self.reload()
        self.assertIn("no front end changed; waiting for a restart: [service]", log)
        self.assertNotIn("fias: listening", log)
        self.assertEqual(self.service.request("GET", "/readyz")[0], 200)

    def test_a_bad_configuration_is_refused_and_the_old_one_kept(self):
        for bad, says in (("[fias]\nrole = \"server\"\nport = \"five\"\n", "[fias] port must be a whole number from 1 to 65535, not \"five\""),
                          ("[service]\nqueue_limit = 0\n", "[service] queue_limit must be a whole number from 1 to 100000, not 0"),
                          ("[service\n", "kelbra.toml:")):
            with self.subTest(says):
                self.rewrite(bad)
                log = self.reload()
                self.assertIn("reload refused:", log)
                self.assertIn(says, log)
                self.assertIn("; correct the file and reload again (the running settings are kept)", log)
                self.assertNotIn("start again", log)
                self.assertTrue(listens(self.fias_port))
                self.assertEqual(self.fias_address()["address"], f"127.0.0.1:{self.fias_port}")
        self.assertEqual(self.service.request("GET", "/readyz")[0], 200)

    def test_a_front_end_that_cannot_take_its_new_settings_runs_on_with_its_old(self):
        with socket.socket() as held:
            held.bind(("127.0.0.1", 0))
            held.listen()
            taken = held.getsockname()[1]
            self.rewrite(self.config(taken, queue_limit=8))
            log = self.reload()
        self.assertIn("front end fias refused its new settings", log)
        self.assertIn("it runs on with the ones it had", log)
        self.assertTrue(listens(self.fias_port))
        fias = self.fias_address()
        self.assertEqual((fias["up"], fias["address"]), (True, f"127.0.0.1:{self.fias_port}"))
        self.assertEqual(self.service.request("GET", "/readyz")[0], 200)

    def test_a_section_dropped_stops_its_front_end(self):
        self.rewrite("[service]\nqueue_limit = 8\n")
        log = self.reload()
        self.assertIn("front ends changed: fias (stopped: its section is gone)", log)
        self.assertFalse(listens(self.fias_port))
        status, _, info = self.service.request("GET", "/v1/service", token=self.token)
        self.assertNotIn("fias", info["front_ends"])
        self.assertEqual(self.service.request("GET", "/readyz")[0], 200)
        self.assertEqual(self.service.stop(), 0)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--kelbra", required=True)
    args, rest = parser.parse_known_args()
    KELBRA = args.kelbra
    unittest.main(argv=[sys.argv[0]] + rest)
