"""The service's metrics as Prometheus reads them: GET /metrics behind a
manager's token, and service.metrics_listen serving it alone without one.
Each scrape passes Debian's `promtool check metrics`, and a real Prometheus
server on loopback scrapes both and answers a query for the key just made.

usage: metrics_test.py --kelbra PATH
"""

import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service_harness import Service, request  # noqa: E402
from stay import stay  # noqa: E402

KELBRA = None
METRICS_AT = re.compile(r"metrics without a token at http://127\.0\.0\.1:(\d+)/metrics")
TEXT_FORMAT = "text/plain; version=0.0.4; charset=utf-8"
BEGIN, END = stay(2, "12:00")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sample(text, name, **labels):
    """The value of one series in a scrape, 0 when it is not there yet."""
    for line in text.splitlines():
        if line.startswith("#"):
            continue
        m = re.match(r"^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? (\S+)$", line)
        if not m or m.group(1) != name:
            continue
        got = dict(re.findall(r'(\w+)="([^"]*)"', m.group(3) or ""))
        if got == {k: str(v) for k, v in labels.items()}:
            return float(m.group(4))
    return 0.0


def promtool(*args, text=None):
    tool = shutil.which("promtool")
    if not tool:
        raise AssertionError("promtool is missing: install Debian's prometheus package (scripts/lib.sh)")
    return subprocess.run([tool, *args], input=text, capture_output=True, text=True, timeout=60)


class Metrics(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = Service(KELBRA, config="[service]\nmetrics_listen = '127.0.0.1:0'\n")
        cls.admin = cls.service.add_token("engineer-bench", role="admin")
        cls.manager = cls.service.add_token("monitor", role="manager")
        cls.clerk = cls.service.add_token("desk", role="clerk")
        cls.service.start()
        m = METRICS_AT.search(cls.service.run_log())
        assert m, cls.service.run_log()
        cls.metrics_port = int(m.group(1))

    @classmethod
    def tearDownClass(cls):
        cls.service.close()

    def scrape(self, token=None):
        status, headers, text = self.service.request("GET", "/metrics", token=token or self.manager)
        self.assertEqual(status, 200, text)
        self.assertEqual(headers["content-type"], TEXT_FORMAT)
        return text

    def local_scrape(self):
        status, headers, text = request(self.metrics_port, "GET", "/metrics")
        self.assertEqual(status, 200, text)
        self.assertEqual(headers["content-type"], TEXT_FORMAT)
        return text

    def issue_key(self):
        status, _, _ = self.service.request("POST", "/v1/emulator/d12/card", {}, token=self.admin)
        self.assertEqual(status, 200)
        body = {"encoder": "d12", "operation": "issue",
                "params": {"card": {"kind": "guest", "site": 3413624, "card_no": 0, "lock": "0102-0304",
                                    "begin": BEGIN, "end": END}}}
        status, _, job = self.service.request("POST", "/v1/jobs?wait=30", body, token=self.clerk)
        self.assertEqual((status, job["state"]), (201, "done"), job)

    def test_the_api_port_asks_a_managers_token(self):
        status, _, body = self.service.request("GET", "/metrics", token=None)
        self.assertEqual(status, 401, body)
        status, _, body = self.service.request("GET", "/metrics", token=self.clerk)
        self.assertEqual(status, 403, body)
        self.assertIn("manager", body["error"]["message"])
        self.assertTrue(self.scrape())

    def test_a_key_counts_once_with_its_times_and_promtool_accepts_the_scrape(self):
        before = self.scrape()
        self.issue_key()
        after = self.scrape()
        done = dict(operation="issue", outcome="done")
        self.assertEqual(sample(after, "kelbra_jobs_total", **done) - sample(before, "kelbra_jobs_total", **done), 1)
        for histogram in ("kelbra_job_queue_wait_seconds", "kelbra_job_encoder_seconds", "kelbra_job_duration_seconds"):
            with self.subTest(histogram):
                grew = (sample(after, histogram + "_count", operation="issue") -
                        sample(before, histogram + "_count", operation="issue"))
                self.assertEqual(grew, 1)
        # The encoder's time is within the job's whole time.
        self.assertLessEqual(sample(after, "kelbra_job_encoder_seconds_sum", operation="issue"),
                             sample(after, "kelbra_job_duration_seconds_sum", operation="issue"))
        self.assertGreater(sample(after, "kelbra_journal_commit_seconds_count"), 0)
        self.assertGreater(sample(after, "kelbra_http_responses_total", code="201"),
                           sample(before, "kelbra_http_responses_total", code="201"))
        for encoder in ("d12", "d12c"):
            self.assertIn(f'kelbra_encoder_queue_depth{{encoder="{encoder}"}} 0', after)
        self.assertEqual(sample(after, "kelbra_service_ready"), 1)
        self.assertEqual(sample(after, "kelbra_front_end_up", front_end="http"), 1)
        for text in (after, self.local_scrape()):
            checked = promtool("check", "metrics", text=text)
            self.assertEqual((checked.returncode, checked.stdout, checked.stderr), (0, "", ""))

    def test_a_refused_job_counts_as_refused(self):
        before = self.scrape()
        body = {"encoder": "d12", "operation": "download_records", "params": {}}
        status, _, _ = self.service.request("POST", "/v1/jobs", body, token=self.clerk)
        self.assertEqual(status, 403)
        after = self.scrape()
        refused = dict(operation="download_records", outcome="refused")
        self.assertEqual(sample(after, "kelbra_jobs_total", **refused) - sample(before, "kelbra_jobs_total", **refused), 1)
        self.assertGreater(sample(after, "kelbra_http_responses_total", code="403"),
                           sample(before, "kelbra_http_responses_total", code="403"))

    def test_the_metrics_port_serves_metrics_alone(self):
        self.assertIn("kelbra_service_ready 1", self.local_scrape())
        for method, path, status in (("GET", "/v1/service", 404), ("GET", "/healthz", 404), ("POST", "/metrics", 405)):
            with self.subTest(f"{method} {path}"):
                got, _, body = request(self.metrics_port, method, path, token=self.admin)
                self.assertEqual(got, status, body)
        # A page of another site that resolves its name to this computer reads nothing.
        got, _, body = request(self.metrics_port, "GET", "/metrics", headers={"Host": "evil.example"})
        self.assertEqual(got, 421, body)

    def test_a_prometheus_server_scrapes_both_ports(self):
        prometheus = shutil.which("prometheus")
        if not prometheus:
            raise AssertionError("prometheus is missing: install Debian's prometheus package (scripts/lib.sh)")
        self.issue_key()
        work = tempfile.mkdtemp(prefix="kelbra-prometheus-")
        try:
            token_file = os.path.join(work, "token")
            with open(token_file, "w") as f:
                f.write(self.manager)
            config = os.path.join(work, "prometheus.yml")
            with open(config, "w") as f:
                f.write(f"""global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: kelbra-token
    authorization:
      credentials_file: {token_file}
    static_configs:
      - targets: ["127.0.0.1:{self.service.port}"]
  - job_name: kelbra-local
    static_configs:
      - targets: ["127.0.0.1:{self.metrics_port}"]
""")
            self.assertEqual(promtool("check", "config", config).returncode, 0)
            port = free_port()
            log = open(os.path.join(work, "prometheus.log"), "w")
            server = subprocess.Popen([prometheus, f"--config.file={config}", f"--storage.tsdb.path={work}/data",
                                       f"--web.listen-address=127.0.0.1:{port}"],
                                      stdout=log, stderr=subprocess.STDOUT)
            try:
                query = urllib.parse.quote('kelbra_jobs_total{operation="issue",outcome="done"}')
                jobs = set()
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline and jobs != {"kelbra-token", "kelbra-local"}:
                    time.sleep(0.5)
                    self.assertIsNone(server.poll(), "prometheus ended")
                    try:
                        with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/v1/query?query={query}",
                                                    timeout=5) as r:
                            answer = json.load(r)
                    except OSError:
                        continue  # not listening yet
                    jobs = {s["metric"]["job"] for s in answer["data"]["result"] if float(s["value"][1]) >= 1}
                with open(os.path.join(work, "prometheus.log")) as f:
                    self.assertEqual(jobs, {"kelbra-token", "kelbra-local"}, f.read()[-3000:])
            finally:
                server.terminate()
                try:
                    server.wait(30)
                except subprocess.TimeoutExpired:
                    server.kill()
                    server.wait(10)
                log.close()
        finally:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--kelbra", required=True)
    args, rest = parser.parse_known_args()
    KELBRA = args.kelbra
    unittest.main(argv=[sys.argv[0]] + rest)
