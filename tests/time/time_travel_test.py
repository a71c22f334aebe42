"""Room keys through the live clock, at whatever moment this runs: the kelbra
tool, the key service's HTTP jobs, FIAS and MQTT against the emulated encoder.
Every key's begin and end are checked on the card read back and in the
journal against what is worked out here from the moment; a key that would end
past the cards' last minute (2039-12-31 23:59) must be refused with nothing
written. scripts/time-travel.sh runs this under faketime at a leap day, New
Year's Eve, the daylight-saving changes and the cards' last year.

    TZ=Europe/Berlin faketime -f "@2028-02-29 22:00:00" \\
        python3 -m pytest tests/time --kelbra build/native/tools/kelbra/kelbra
"""

import datetime
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

SERVICE = Path(__file__).resolve().parents[1] / "service"
sys.path.insert(0, str(SERVICE))
from service_harness import Service  # noqa: E402


def load(name, path):
    """tests/service/fias/pms.py and tests/service/mqtt/pms.py share a name: each is loaded under its own."""
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    return module


fias_pms = load("fias_pms", SERVICE / "fias" / "pms.py")

CHECK_OUT = datetime.time(11, 0)
LAST_MINUTE = datetime.datetime(2039, 12, 31, 23, 59)  # the last a card's 4-bit year can hold
HORIZON = "2039-12-31 23:59"
SITE = 3413624
ROOMS = [("0305", "0103-0005"), ("0306", "0103-0006"), ("0307", "0103-0007")]
HOTEL = f'[hotel]\nsite = {SITE}\ncheck_out = "11:00"\n'


def minute_now():
    return datetime.datetime.now().replace(second=0, microsecond=0)


def card_time(text):
    """'2028-03-02 11:00' or '2028-03-02T11:00' (an offset after it left aside) as a datetime."""
    return datetime.datetime.strptime(text.replace("T", " ")[:16], "%Y-%m-%d %H:%M")


def check_out_after(day, nights):
    return datetime.datetime.combine(day + datetime.timedelta(days=nights), CHECK_OUT)


def exists_here(t):
    """A wall time the local zone has (none in the hour a spring change skips)."""
    return datetime.datetime.fromtimestamp(t.timestamp()) == t


class Window:
    """The minutes just before and after a call: a key that begins now begins in between."""

    def __enter__(self):
        self.before = minute_now()
        return self

    def __exit__(self, *_):
        self.after = minute_now()

    def check_begin(self, begin):
        assert self.before <= begin <= self.after, (begin, self.before, self.after)
        assert exists_here(begin), f"{begin} does not exist in this zone"


def check_warning(warning, window):
    """From 2039 on, every key says that none can outlast it."""
    if window.before.year >= LAST_MINUTE.year:
        assert warning and HORIZON in warning, warning
    else:
        assert warning is None, warning


def check_refusal(text):
    assert HORIZON in text and "the last date the locks' cards hold" in text, text


# ---- the kelbra tool -----------------------------------------------------------


class Tool:
    def __init__(self, kelbra, folder):
        self.kelbra = kelbra
        self.folder = folder
        (folder / "kelbra.toml").write_text(HOTEL + '[desk]\nencoder = "d12c"\nworkstation = "FRONT1"\n'
                                            '[journal]\npath = "journal.sqlite"\n')
        (folder / "rooms.csv").write_text("room,lock\n" + "".join(f"{r},{lock}\n" for r, lock in ROOMS))
        self.env = dict(os.environ, KELBRA_EMULATOR_DIR=str(folder / "emulator"), KELBRA_CONFIG=str(folder / "kelbra.toml"),
                        XDG_DATA_HOME=str(folder / "data"), XDG_CONFIG_HOME=str(folder / "config"))
        self.json("emulator", "reset")
        self.json("rooms", "import", "rooms.csv")

    def run(self, *args):
        return subprocess.run([self.kelbra, *args], env=self.env, cwd=self.folder, capture_output=True, text=True,
                              timeout=60)

    def json(self, *args):
        r = self.run("--json", *args)
        assert r.returncode == 0, f"kelbra {' '.join(args)}: {r.stderr}"
        return json.loads(r.stdout)

    def journal(self):
        return self.json("journal")["entries"]

    def card_image(self):
        card = self.json("emulator", "state")["state"]["card"]
        return card and card["image"]

    def issue(self, args, nights, from_day=None):
        """The card `kelbra --json ARGS` writes, checked; its end, or None when refused past the last minute.
        from_day: the day the nights count from (an extension's end), else the day it begins."""
        entries, image = len(self.journal()), self.card_image()
        with Window() as w:
            r = self.run("--json", *args)
        end = check_out_after(from_day or w.before.date(), nights)
        if end > LAST_MINUTE:
            assert r.returncode == 2, (r.returncode, r.stdout, r.stderr)
            check_refusal(r.stderr)
            assert "Nothing was written" in r.stderr
            assert len(self.journal()) == entries, "a refused key left a journal entry"
            assert self.card_image() == image, "a refused key reached the encoder"
            return None
        assert r.returncode == 0, r.stderr
        issued = json.loads(r.stdout)
        values = issued["card"]["values"]
        begin = card_time(values["begin"])
        if from_day is None:
            w.check_begin(begin)
        assert card_time(values["end"]) == end, values
        check_warning(issued["warning"], w)
        read = self.json("read")["card"]
        assert read["image"] == issued["card"]["image"]
        assert (card_time(read["values"]["begin"]), card_time(read["values"]["end"])) == (begin, end)
        entry = next(e for e in self.journal() if e["id"] == issued["entry"])
        assert entry["status"] == "done" and entry["verified"], entry
        assert (card_time(entry["begin"]), card_time(entry["end"])) == (begin, end), entry
        return end


@pytest.fixture
def tool(kelbra, tmp_path):
    return Tool(kelbra, tmp_path)


def test_the_tool_s_keys_end_at_check_out_so_many_nights_later(tool):
    end = tool.issue(["key", "new", "--room", "0305", "--nights", "1"], 1)
    assert end is not None, "a one-night key is refused"
    tool.issue(["key", "extend", "--room", "0305", "--nights", "1"], 1, from_day=end.date())
    tool.issue(["key", "new", "--room", "0306", "--nights", "2"], 2)
    # A card by kind, its end from --nights as well.
    tool.issue(["guest", "--lock", "0103-0007", "--nights", "2"], 2)


def spring_gap_ahead(seconds):
    """The first minute after the skipped hour when the zone skips one within `seconds`, else None."""
    now = time.time()
    offset = datetime.datetime.fromtimestamp(now).astimezone().utcoffset()
    for ahead in range(1, seconds + 1):
        later = datetime.datetime.fromtimestamp(now + ahead).astimezone()
        if later.utcoffset() > offset:
            return later.replace(tzinfo=None, second=0, microsecond=0)
    return None


def test_a_key_issued_as_the_clock_skips_an_hour_begins_at_the_wall_time_after_it(tool):
    after_gap = spring_gap_ahead(90)
    if after_gap is None:
        pytest.skip("the clock skips no hour in the next 90 s here")
    tool.issue(["key", "new", "--room", "0305", "--nights", "1"], 1)
    deadline = time.monotonic() + 100
    while minute_now() < after_gap and time.monotonic() < deadline:
        time.sleep(0.5)
    with Window() as w:
        key = tool.json("key", "new", "--room", "0306", "--nights", "1")
    begin = card_time(key["card"]["values"]["begin"])
    w.check_begin(begin)
    assert begin == after_gap, (begin, after_gap)
    assert card_time(key["card"]["values"]["end"]) == check_out_after(begin.date(), 1)


# ---- the key service over HTTP --------------------------------------------------


class Http:
    def __init__(self, kelbra):
        self.service = Service(kelbra)
        Path(self.service.config).write_text(HOTEL + f"[journal]\npath = '{self.service.desk_journal}'\n")
        self.token = self.service.add_token("time-travel")
        self.service.start()
        csv = "room,lock\n" + "".join(f"{r},{lock}\n" for r, lock in ROOMS)
        status, _, body = self.call("PUT", "/v1/rooms", {"csv": csv})
        assert status == 200, body

    def call(self, method, path, body=None):
        return self.service.request(method, path, body, token=self.token)

    def card_image(self):
        card = self.service.emulator_state(self.token, "d12")["card"]
        return card and card["image"]

    def keys(self, room):
        status, _, body = self.call("GET", f"/v1/rooms/{room}/keys")
        assert status == 200, body
        return body["keys"]

    def issue(self, params, nights, from_day=None):
        room = params["room"]
        keys, image = self.keys(room), self.card_image()
        with Window() as w:
            status, _, job = self.call("POST", "/v1/jobs?wait=30",
                                       {"encoder": "d12", "operation": "room_key", "params": params})
        end = check_out_after(from_day or w.before.date(), nights)
        if end > LAST_MINUTE:
            assert status == 400, (status, job)
            assert job["error"]["field"] == "params.nights", job
            check_refusal(job["error"]["message"])
            assert self.keys(room) == keys, "a refused key left a journal entry"
            assert self.card_image() == image, "a refused key reached the encoder"
            return None
        assert status == 201 and job["state"] == "done", job
        values = job["result"]["card"]["values"]
        begin = card_time(values["begin"])
        if from_day is None:
            w.check_begin(begin)
        assert card_time(values["end"]) == end, values
        check_warning(job["result"]["warning"], w)
        image = self.card_image()
        assert image == job["result"]["card"]["image"]
        status, _, decoded = self.call("POST", "/v1/cards/decode", {"data": image})
        assert status == 200, decoded
        read = {k: v["value"] for k, v in decoded["fields"].items()}
        assert (card_time(read["begin"]), card_time(read["end"])) == (begin, end), read
        entry = next(e for e in self.keys(room) if e["job"] == job["id"])
        assert (card_time(entry["begin"]), card_time(entry["end"])) == (begin, end), entry
        return end


@pytest.fixture(scope="module")
def http(kelbra):
    h = Http(kelbra)
    yield h
    h.service.close()


def test_the_service_s_keys_end_at_check_out_so_many_nights_later(http):
    end = http.issue({"room": "0305", "action": "new", "nights": 1}, 1)
    assert end is not None, "a one-night key is refused"
    http.issue({"room": "0305", "action": "extend", "nights": 1}, 1, from_day=end.date())
    http.issue({"room": "0306", "action": "new", "nights": 2}, 2)


# ---- FIAS ------------------------------------------------------------------------


@pytest.fixture(scope="module")
def fias(kelbra):
    service = Service(kelbra)
    port = fias_pms.free_port()
    Path(service.config).write_text(
        HOTEL + f"[journal]\npath = '{service.desk_journal}'\n[service.encoders]\nFRONT1 = \"d12c\"\n"
        f"[workstations]\nFRONT1 = \"d12c\"\n[fias]\nrole = \"server\"\nport = {port}\n")
    token = service.add_token("time-travel")
    service.start()
    csv = "room,lock\n" + "".join(f"{r},{lock}\n" for r, lock in ROOMS)
    assert service.request("PUT", "/v1/rooms", {"csv": csv}, token=token)[0] == 200
    link = fias_pms.connect(port)
    link.handshake()
    yield service, token, link
    link.close()
    service.close()


def test_a_pms_key_ends_on_its_departure_day_at_check_out(fias):
    service, token, link = fias

    def card():
        image = service.emulator_state(token, "FRONT1")["card"]
        if not image:
            return None
        status, _, decoded = service.request("POST", "/v1/cards/decode", {"data": image["image"]}, token=token)
        assert status == 200, decoded
        return {k: v["value"] for k, v in decoded["fields"].items()} | {"image": image["image"]}

    for room, nights in (("0305", 1), ("0306", 2)):
        before = card()
        with Window() as w:
            departure = w.before.date() + datetime.timedelta(days=nights)
            ka = link.request("KR", {"WS": "FRONT1", "RN": room, "KT": "N", "K#": "1", "GD": departure.strftime("%y%m%d"),
                                     "DT": "11:00", "G#": f"R{room}", "GN": "Miller"})
        end = datetime.datetime.combine(departure, CHECK_OUT)
        assert ka.type == "KA", ka
        if end > LAST_MINUTE:
            assert ka["AS"] == "DN", ka
            assert "2039" in ka["CT"], ka
            assert card() == before, "a refused key reached the encoder"
            status, _, keys = service.request("GET", f"/v1/rooms/{room}/keys", token=token)
            assert status == 200 and keys["current"] is None, keys
            assert all(k["status"] != "done" for k in keys["keys"]), keys
            continue
        assert ka["AS"] == "OK", ka
        got = card()
        w.check_begin(card_time(got["begin"]))
        assert card_time(got["end"]) == end, got
        status, _, keys = service.request("GET", f"/v1/rooms/{room}/keys", token=token)
        assert status == 200, keys
        assert card_time(keys["current"]["end"]) == end, keys
        assert card_time(keys["current"]["begin"]) == card_time(got["begin"]), keys


# ---- MQTT ------------------------------------------------------------------------


@pytest.fixture(scope="module")
def mqtt(kelbra):
    if not shutil.which("mosquitto") or importlib.util.find_spec("paho") is None:
        if os.environ.get("CI") == "true":
            pytest.fail("mosquitto or python3-paho-mqtt is not installed")
        pytest.skip("mosquitto or python3-paho-mqtt is not installed (Debian: mosquitto python3-paho-mqtt)")
    chain = load("chain", SERVICE / "mqtt" / "chain.py")
    mqtt_pms = load("mqtt_pms", SERVICE / "mqtt" / "pms.py")
    work = Path(tempfile.mkdtemp(prefix="kelbra-time-mqtt-"))
    key = os.urandom(32)
    broker = chain.Broker(work / "broker", "berlin", ["front1"], ["pms"])
    desk = chain.Desk(Path(kelbra), work / "front1", broker, "berlin", "front1", {"pms": key},
                      mqtt_extra="\n" + HOTEL)
    (desk.folder / "rooms.csv").write_text("room,lock\n" + "".join(f"{r},{lock}\n" for r, lock in ROOMS))
    imported = subprocess.run([kelbra, "--config", str(desk.folder / "kelbra.toml"), "rooms", "import", "rooms.csv"],
                              cwd=desk.folder, env=desk.env, capture_output=True, text=True, timeout=60)
    assert imported.returncode == 0, imported.stderr
    client = mqtt_pms.Pms("127.0.0.1", broker.port, "pms", key, username="pms", password=broker.password)
    try:
        broker.start()
        desk.start()
        client.start()
        client.wait_status("berlin", "front1", "online", timeout=30)
        yield client, desk
    finally:
        client.stop()
        desk.stop()
        broker.stop()
        shutil.rmtree(work, ignore_errors=True)


def test_an_mqtt_key_ends_at_check_out_so_many_nights_later(mqtt):
    client, desk = mqtt
    for room, nights in (("0305", 1), ("0306", 2)):
        image, entries = desk.emulator_card(), len(desk.desk_journal())
        with Window() as w:
            reply = client.wait(client.request("berlin", "front1", "key:new", {"room": room, "nights": nights}), 30)
        end = check_out_after(w.before.date(), nights)
        if end > LAST_MINUTE:
            assert reply.body["status"] == "refused", reply.body
            check_refusal(reply.body["error"]["message"])
            assert desk.emulator_card() == image, "a refused key reached the encoder"
            assert len(desk.desk_journal()) == entries, "a refused key left a journal entry"
            continue
        assert reply.signed_ok and reply.body["status"] == "done", reply.body
        result = reply.body["job"]["result"]
        values = result["card"]["values"]
        w.check_begin(card_time(values["begin"]))
        assert card_time(values["end"]) == end, values
        check_warning(result["warning"], w)
        assert desk.emulator_card() == result["card"]["image"]
        entry = desk.desk_journal()[-1]
        assert (entry["operation"], entry["status"], entry["image"]) == ("key-new", "done", result["card"]["image"])
