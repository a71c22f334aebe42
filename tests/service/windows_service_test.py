"""kelbra.exe as a Windows service under Wine's service manager, in a private
throw-away prefix:
- service install refuses a configuration file that is missing or that
  kelbra config show refuses, before anything is registered;
- service install; the Event Log source kelbra registered; started by the manager (at its restart) and by sc start;
  GET /v1/service answered on loopback; sc stop ends in STOPPED, exit code 0;
- kelbra service reload: the running service reads its configuration again and says so in kelbra.log;
- sc stop while a job runs: the job finishes, the pending one is cancelled,
  new ones are refused while it stops, STOPPED with exit code 0, and after a
  restart both outcomes are there and nothing is reported interrupted;
- sc stop while the service starts (held up by another program writing the
  desk's journal): kept, and honoured without ever listening;
- the service's lines in the Event Log (Wine's event log writes each event
  to its debug channel eventlog) with their levels, and in the rotating log
  file kelbra.log of the state folder;
- service uninstall, and sc query no longer knowing the service nor the
  registry its event source.

usage: windows_service_test.py --kelbra PATH/kelbra.exe --work DIR
(windows_service_under_wine.sh makes the kit and the folder.)
Waits are bounded in tries; every state that can be asked for is polled.
"""

import argparse
import os
import re
import socket
import sqlite3
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service_harness import request  # noqa: E402
from wine_prefix import WinePrefix, windows_path  # noqa: E402
from stay import stay  # noqa: E402


EVENT_SOURCE_KEY = r"HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\kelbra"


class Failed(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failed(what)


class WindowsService:
    def __init__(self, kelbra, work):
        self.kelbra = kelbra
        self.work = work
        self.wine = WinePrefix(os.path.join(work, "wine"))
        self.env = self.wine.environment()
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.state = os.path.join(work, "state")
        self.desk_journal = os.path.join(work, "desk.db")
        os.makedirs(self.state, exist_ok=True)
        self.config = os.path.join(work, "kelbra.toml")
        with open(self.config, "w") as f:
            f.write(f"[hotel]\nsite = 3413624\n[journal]\npath = '{windows_path(self.desk_journal)}'\n"
                    f"[service]\nport = {self.port}\nemulator = true\n")
        self.installed = False
        self.token = None
        self.services_log = os.path.join(work, "services-stderr.txt")

    def run(self, *args, timeout=120):
        """Standard output captured, standard error in a file: Wine's programs
        started along the way (services.exe, the service) keep the Unix
        standard error of the one that started them, and would hold a pipe
        open."""
        with open(os.path.join(self.work, "stderr.txt"), "w+") as err:
            r = subprocess.run(list(args), env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=err, text=True, timeout=timeout)
            err.seek(0)
            r.stderr = err.read()
        return r

    def run_quietly(self, *args, timeout=180):
        """For what leaves processes behind (the Wine server, the prefix's own
        services), which would hold captured output open."""
        return subprocess.run(list(args), env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=timeout).returncode

    def kelbra_run(self, *args, configured=True):
        where = ["--config", windows_path(self.config), "--state-dir", windows_path(self.state)] if configured else []
        r = self.run("wine", self.kelbra, *args, *where)
        check(r.returncode == 0, f"kelbra.exe {' '.join(args)}: {r.stderr}")
        return r.stdout.replace("\r", "")

    def sc(self, *args):
        r = self.run("wine", "sc", *args, timeout=60)
        return r.returncode, (r.stdout + r.stderr).replace("\r", "")

    def query(self):
        """(state name, exit code), or (None, None) when sc query does not know the service."""
        rc, out = self.sc("query", "kelbra")
        state = re.search(r"STATE\s*:\s*\d+\s+(\w+)", out)
        code = re.search(r"WIN32_EXIT_CODE\s*:\s*(\d+)", out)
        if rc != 0 or not state:
            return None, None
        return state.group(1), int(code.group(1)) if code else None

    def wait_state(self, wanted, tries=240):
        """Polls sc query (each one a Wine process, a fraction of a second) until the state is wanted."""
        seen = None
        for _ in range(tries):
            seen = self.query()
            if seen[0] == wanted:
                return seen
            time.sleep(0.25)
        raise Failed(f"kelbra did not reach {wanted}: last seen {seen}")

    def stop(self, why):
        rc, out = self.sc("stop", "kelbra")
        check(rc == 0, f"sc stop kelbra ({why}) failed: {out}")

    def start(self, why):
        rc, out = self.sc("start", "kelbra")
        check(rc == 0, f"sc start kelbra ({why}) failed: {out}")

    def call(self, method, path, body=None, token="", timeout=30):
        return request(self.port, method, path, body, token=self.token if token == "" else token, timeout=timeout)

    def answering(self):
        try:
            self.call("GET", "/v1/service", timeout=5)
            return True
        except OSError:
            return False

    def answers(self, why, tries=120):
        for _ in range(tries):
            if self.answering():
                break
            time.sleep(0.25)
        check(self.answering(), f"no HTTP answer on 127.0.0.1:{self.port} ({why}; {self.query()})")
        status, _, body = self.call("GET", "/v1/service")
        check(status == 200 and isinstance(body, dict), f"GET /v1/service answered {status} {body} ({why})")
        status = self.call("GET", "/v1/service", token=None)[0]
        check(status == 401, f"GET /v1/service without a token answered {status}, not 401 ({why})")

    def stopped_cleanly(self, why):
        """Waits for STOPPED: exit code 0, and the port closed."""
        state, code = self.wait_state("STOPPED")
        check(code == 0, f"kelbra stopped with exit code {code} ({why})")
        check(not self.answering(), f"still answering on {self.port} after sc stop ({why})")

    def stops_cleanly(self, why):
        self.stop(why)
        self.stopped_cleanly(why)

    def starts(self, why):
        self.start(why)
        self.wait_state("RUNNING")
        self.answers(why)

    def job(self, body):
        status, _, j = self.call("POST", "/v1/jobs", body)
        check(status == 201, f"POST /v1/jobs {body} answered {status} {j}")
        return j["id"]

    def job_state(self, job_id):
        status, _, j = self.call("GET", f"/v1/jobs/{job_id}")
        check(status == 200, f"GET /v1/jobs/{job_id} answered {status} {j}")
        return j

    # ---- the steps --------------------------------------------------------

    def event_source(self):
        r = self.run("wine", "reg", "query", EVENT_SOURCE_KEY, "/v", "EventMessageFile", timeout=60)
        return r.stdout.replace("\r", "") if r.returncode == 0 else None

    def install_refuses_a_wrong_configuration(self):
        check(self.wine.start(persistent=True), "wineserver -p")
        wrong = os.path.join(self.work, "wrong.toml")
        with open(wrong, "w") as f:
            f.write("[service]\nport = 99999\n")
        for config, said in [(os.path.join(self.work, "missing.toml"), "does not exist"),
                             (wrong, "[service] port must be a whole number")]:
            r = self.run("wine", self.kelbra, "service", "install", "--config", windows_path(config))
            check(r.returncode == 2 and said in r.stderr,
                  f"service install --config {config} answered {r.returncode}: {r.stderr.strip()}")
            check(self.query() == (None, None), f"a service was registered with {config}")
            check(self.event_source() is None, f"an event source was registered with {config}")

    def install(self):
        self.token = self.kelbra_run("token", "add", "wine-service", "--role", "engineer").strip()
        check(self.token, "kelbra.exe token add printed no token")
        self.kelbra_run("service", "install")
        self.installed = True
        source = self.event_source()
        check(source is not None and "kelbra.exe" in source,
              f"no Event Log source kelbra with kelbra.exe's messages: {source}")
        # Wine 8's service manager refuses to start a service created since
        # it started (OpenService: 1060) and knows it after a restart, as
        # after a reboot: restart the prefix's server, and the service starts
        # on its own (auto start).
        check(self.wine.restart(), "wineserver -p after service install")
        # The first program of the new server starts services.exe, which
        # starts the service: both keep its environment and standard error,
        # here Wine's event log channel into a file of their own.
        with open(self.services_log, "a") as err:
            subprocess.run(["wine", "sc", "query", "kelbra"], env=dict(self.env, WINEDEBUG="-all,+eventlog"),
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err, timeout=120)

    def logged_to_the_event_log_and_the_file(self):
        events = open(self.services_log, errors="replace").read()
        # Wine's ReportEventW: errors as err:, warnings as warn:, the rest as trace:.
        check(re.search(r"trace:eventlog:ReportEventW .*ready: state in", events),
              f"no information event 'ready' in the Event Log: {events[-2000:]}")
        check(re.search(r"trace:eventlog:ReportEventW .*stopping: the running jobs finish", events),
              "no event for the stop in the Event Log")
        log_file = os.path.join(self.state, "kelbra.log")
        check(os.path.exists(log_file), "no kelbra.log in the state folder")
        lines = open(log_file, errors="replace").read().splitlines()
        check(any(re.match(r"\d{4}-\d\d-\d\dT[\d:.]+Z info kelbra serve: ready: ", l) for l in lines),
              f"kelbra.log has no 'ready' line with its time and level: {lines[-5:]}")
        check(any(" info kelbra serve: stopped" in l for l in lines), "kelbra.log has no 'stopped' line")

    def started_at_boot_and_by_sc_start(self):
        self.wait_state("RUNNING")
        self.answers("started at boot")
        self.stops_cleanly("started at boot")
        self.starts("sc start")

    def reloads_by_its_control(self):
        """kelbra service reload: the running service reads its file again (the control PARAMCHANGE)."""
        log_file = os.path.join(self.state, "kelbra.log")
        before = open(log_file, errors="replace").read().count("reloaded (kelbra service reload)")
        self.kelbra_run("service", "reload", configured=False)
        for _ in range(120):
            if open(log_file, errors="replace").read().count("reloaded (kelbra service reload)") > before:
                break
            time.sleep(0.25)
        lines = open(log_file, errors="replace").read().splitlines()
        check(sum("reloaded (kelbra service reload)" in l for l in lines) > before,
              f"kelbra.log has no 'reloaded' line after kelbra service reload: {lines[-5:]}")
        check(self.query()[0] == "RUNNING", "not RUNNING after the reload")
        self.answers("after the reload")

    def stop_while_a_job_runs(self):
        """The running service: a download of 256 records (the most one takes,
        some 15 s of the encoder's waits) runs, a key waits behind it."""
        records = [f"{i:02X}" * 37 for i in range(256)]
        # Two requests, each under the service's body limit.
        for path, body in (("reset", None), ("records", {"records": records[:128]}),
                           ("records", {"records": records[128:]})):
            status, _, j = self.call("POST", f"/v1/emulator/d12/{path}", body)
            check(status == 200, f"POST /v1/emulator/d12/{path} answered {status} {j}")
        download = self.job({"encoder": "d12", "operation": "download_records"})
        begin, end = stay(2, "12:00")
        key = self.job({"encoder": "d12", "operation": "issue", "params": {"card": {
            "kind": "guest", "site": 3413624, "card_no": 1, "lock": "0102-0304", "begin": begin, "end": end}}})
        for _ in range(200):
            if self.job_state(download)["state"] != "pending":
                break
            time.sleep(0.05)
        check(self.job_state(download)["state"] == "processing", "the download did not start")
        check(self.job_state(key)["state"] == "pending", "the key is not waiting behind the download")

        self.stop("while a job runs")
        # The stop control is answered at once; from then on new jobs are
        # refused (503) while the running one finishes. A job taken in the
        # moment before waits behind the download, and is cancelled like the key.
        accepted, refused = [], None
        for _ in range(100):
            status, _, j = self.call("POST", "/v1/jobs", {"encoder": "d12", "operation": "read_card"})
            if status == 201:
                accepted.append(j["id"])
            else:
                check(status == 503, f"a job while the service stops answered {status} {j}")
                refused = j
                break
            time.sleep(0.02)
        check(refused is not None, f"jobs were still taken after sc stop: {accepted}")
        check("stopping" in refused["error"]["message"], f"the refusal says no why: {refused}")
        check(self.query()[0] == "STOP_PENDING", "not STOP_PENDING while the job runs")
        check(self.job_state(download)["state"] == "processing", "the download ended before the stop was tried")
        self.stopped_cleanly("while a job ran")

        self.starts("after the stop while a job ran")
        done = self.job_state(download)
        check(done["state"] == "done", f"the running download did not finish: {done}")
        downloads = self.call("GET", "/v1/records?encoder=d12")[2]["downloads"]
        got = next((d["records"] for d in downloads if d["job"] == download), None)
        check(got is not None and len(got) == 256, f"the download's records: {got and len(got)}")
        emulator = self.call("GET", "/v1/emulator/d12")[2]
        check(not emulator["records"], "records left on the encoder after the download")
        check(emulator["card"]["image"] == "0" * 40, "a card was written by a job that never ran")
        for job_id in [key] + accepted:
            j = self.job_state(job_id)
            check(j["state"] == "cancelled", f"job {job_id} waiting at the stop was not cancelled: {j}")
        jobs = self.call("GET", "/v1/jobs")[2]["jobs"]
        interrupted = [j["id"] for j in jobs if j["state"] == "interrupted"]
        check(not interrupted, f"jobs reported interrupted after a clean stop: {interrupted}")
        entries = self.call("GET", f"/v1/journal?job={download}")[2]["entries"]
        check([e["job"]["state"] for e in entries] == ["done", "processing", "pending"],
              f"the download's journal: {[e['job']['state'] for e in entries]}")
        self.stops_cleanly("after the restart")
        return len(accepted)

    def stop_while_it_starts(self):
        """Another program writing the desk's journal (a SQLite write lock,
        which Wine's locks see) holds the service in its start-up: START_PENDING
        for as long as the test likes, never RUNNING."""
        journal = sqlite3.connect(self.desk_journal, timeout=0, isolation_level=None)
        try:
            journal.execute("BEGIN IMMEDIATE")
            self.start("while the journal is held")
            check(self.query()[0] == "START_PENDING", "not START_PENDING while the desk's journal is held")
            self.stop("while it starts")
            check(self.query()[0] == "STOP_PENDING", "the stop during start-up was not taken")
        finally:
            journal.rollback()
            journal.close()
        self.stopped_cleanly("a stop during start-up")
        # Nothing of it is in the way of the next start.
        self.starts("after the stop during start-up")
        self.stops_cleanly("after the stop during start-up")

    def uninstall(self):
        self.kelbra_run("service", "uninstall", configured=False)
        self.installed = False
        check(self.query() == (None, None), "sc query still knows kelbra after uninstall")
        check(self.event_source() is None, "the Event Log source kelbra is still registered after uninstall")

    def clean_up(self):
        if self.installed:
            self.sc("stop", "kelbra")
            self.sc("delete", "kelbra")
        self.wine.stop()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--kelbra", required=True)
    p.add_argument("--work", required=True)
    args = p.parse_args()
    service = WindowsService(args.kelbra, args.work)
    try:
        service.install_refuses_a_wrong_configuration()
        service.install()
        service.started_at_boot_and_by_sc_start()
        service.reloads_by_its_control()
        taken = service.stop_while_a_job_runs()
        service.stop_while_it_starts()
        service.logged_to_the_event_log_and_the_file()
        service.uninstall()
    except (Failed, OSError, subprocess.TimeoutExpired) as e:
        print(f"Windows service under Wine: FAILED: {e}", file=sys.stderr)
        return 1
    finally:
        service.clean_up()
    print(f"Windows service under Wine: passed (port {service.port}; jobs taken between sc stop and the "
          f"refusals: {taken})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
