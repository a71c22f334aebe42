"""The kelbra tool end to end against the emulated encoder.

Usage: cli_test.py <kelbra binary> <docs/cli.md>
Each test runs in a fresh emulator state directory.
"""

import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "service"))
from stay import stay  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
KELBRA = ""
DOCS = ""


def shown(iso):
    """A date-time as the tool shows it: "2027-01-03 12:00"."""
    return iso.replace("T", " ")


def compact(iso):
    """A date-time as YYMMDDhhmm, the tool's other form: "2701031200"."""
    return iso[2:16].replace("-", "").replace("T", "").replace(":", "")


# The tool refuses a card whose end is already past, so cards it writes end some days from now.
BEGIN, END = stay(2, "12:00")
STAFF_END = stay(30, "23:59")[1]


def ends_from_now(words):
    """A help example's words with each --end moved to its time of day 30 days from now: the example's
    fixed date passes one day, and then the tool rightly refuses it."""
    return [stay(30, w[11:])[1] if i and words[i - 1] == "--end" and re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d", w)
            else w for i, w in enumerate(words)]


SITE = ["--site", "3413624"]
STAFF = ["--begin", BEGIN, "--end", compact(STAFF_END), "--time-of-day", "08:30", "--doors", "3",
         "--byte4", "0x44"]
ISSUE = ["--issue", "2025-06-15T14:30"]

# subcommand and its options, the kind read back, and fields it must show.
KINDS = [
    (["guest", "--lock", "0102-0304", "--begin", BEGIN, "--end", END], "guest",
     {"lock": "0102-0304", "begin": shown(BEGIN), "end": shown(END), "variant": "Guest"}),
    (["guest", "--lock", "15999900", "--begin", "2401010000", "--end", "3912312359", "--variant", "guest2",
      "--flag", "--seq", "7", "--card-no", "200"], "guest",
     {"lock": "1599-9900", "begin": "2024-01-01 00:00", "end": "2039-12-31 23:59", "variant": "Guest2",
      "flag": "set", "sequence": "7", "card_number": "200"}),
    (["check-out"] + ISSUE, "check-out", {"issue": "2025-06-15 14:30"}),
    (["group", "--group", "0x55"] + STAFF, "group",
     {"group": "85", "time_of_day": "08:30", "doors": "3", "byte4": "68", "end": shown(STAFF_END)}),
    (["emergency"] + STAFF, "emergency", {"begin": shown(BEGIN), "site_code": "3413624"}),
    (["master", "--flag"] + STAFF, "master", {"flag": "set", "byte4": "68"}),
    (["building", "--building", "7"] + STAFF, "building", {"building": "7"}),
    (["floor", "--building", "7", "--floor", "9"] + STAFF, "floor", {"building": "7", "floor": "9"}),
    (["record", "--record-byte", "0x11"] + ISSUE, "record", {"record_byte": "0x11", "issue": "2025-06-15 14:30"}),
    (["room-set", "--lock", "0102-0304", "--doors", "3"] + ISSUE, "room-set", {"lock": "0102-0304", "doors": "3"}),
    (["time-set", "--week-day", "3"] + ISSUE, "time-set", {"week_day": "3"}),
    (["limit", "--limit", "5758595A"] + ISSUE, "limit", {"limit": "57 58 59 5A"}),
    (["group-set", "--byte6", "0x11", "--byte7", "0x22"] + ISSUE, "group-set", {"byte6": "0x11", "byte7": "0x22"}),
    (["reset", "--byte6", "0x11", "--byte7", "0x22"] + ISSUE, "reset", {"byte6": "0x11", "site_code": "3413624"}),
    (["close"] + ISSUE, "close", {"site_code": "3413624", "issue": "2025-06-15 14:30"}),
    (["erase"], "erase", {"site_code": "3413624"}),
]


class Kelbra(unittest.TestCase):
    def setUp(self):
        self.state = tempfile.TemporaryDirectory()
        # The journal and any configuration of the person running the tests stay out of it.
        self.env = dict(os.environ, KELBRA_EMULATOR_DIR=self.state.name,
                        XDG_CONFIG_HOME=os.path.join(self.state.name, "config"),
                        XDG_DATA_HOME=os.path.join(self.state.name, "data"),
                        XDG_STATE_HOME=os.path.join(self.state.name, "xdg-state"))
        self.env.pop("KELBRA_STATE_DIR", None)  # a service of this user's would take the commands
        self.env.pop("KELBRA_CONFIG", None)
        self.ok("emulator", "reset")

    def tearDown(self):
        self.state.cleanup()

    def run_kelbra(self, *args, stdin=None):
        return subprocess.run([KELBRA, *args], env=self.env, input=stdin, capture_output=True, text=True,
                              timeout=30)

    def ok(self, *args, stdin=None):
        r = self.run_kelbra(*args, stdin=stdin)
        self.assertEqual(r.returncode, 0, f"kelbra {' '.join(args)}\n{r.stderr}")
        return r.stdout

    def json_of(self, *args):
        return json.loads(self.ok("--json", *args))

    def read_card(self):
        return self.json_of("--encoder", "d12c", "read")

    def values(self, card):
        return {key: f["value"] for key, f in card["fields"].items()}

    def test_every_kind_is_issued_and_read_back(self):
        for args, kind, expected in KINDS:
            with self.subTest(kind=kind, args=args):
                issued = self.json_of("--encoder", "d12c", *args, *SITE)
                self.assertTrue(issued["written"])
                read = self.read_card()
                self.assertEqual(read["read_status"], 1)
                card = read["card"]
                self.assertEqual(card["kind"], kind)
                self.assertEqual(card["image"], issued["card"]["image"])
                self.assertTrue(card["composed_by_library"], card["notes"])
                values = self.values(card)
                for key, value in expected.items():
                    self.assertEqual(values.get(key), value, key)

    def test_every_kind_written_as_options_gives_its_values_back(self):
        # The same cards as the service's round trip (tests/support/card_values.json).
        with open(os.path.join(ROOT, "tests", "support", "card_values.json"), encoding="utf-8") as f:
            cards = json.load(f)
        self.assertEqual(len(cards), 15)
        for card in cards:
            values = {k: v for k, v in card.items() if k != "kind"}
            args = [card["kind"], "--dry-run"]
            for key, value in values.items():
                option = "--" + key.replace("_", "-")
                args += [option] if value is True else [option, str(value)]
            with self.subTest(kind=card["kind"]):
                self.assertEqual(self.json_of(*args)["card"]["values"], values)

    def test_the_guest_card_reads_as_a_person_would_say_it(self):
        self.ok("--encoder", "d12c", "guest", *SITE, "--lock", "0102-0304", "--begin", BEGIN, "--end", END)
        out = self.ok("--encoder", "d12c", "read")
        self.assertIn("The card on the d12c encoder holds a guest card:", out)
        for line in ["Lock number    0102-0304", f"Valid from     {shown(BEGIN)}", f"Valid until    {shown(END)}",
                     "Site code      3413624"]:
            self.assertIn(line, out)

    def test_the_d12_encoder_reads_what_it_wrote(self):
        self.ok("guest", *SITE, "--lock", "0102-0304", "--begin", compact(BEGIN), "--end", compact(END))
        read = self.json_of("read")
        self.assertEqual(read["encoder"], "d12")
        self.assertEqual(self.values(read["card"])["lock"], "0102-0304")

    def test_refused_arguments_exit_2_and_leave_the_card_alone(self):
        self.ok("--encoder", "d12c", "guest", *SITE, "--lock", "0102-0304", "--begin", BEGIN, "--end", END)
        before = self.read_card()["card"]["image"]
        guest = ["--encoder", "d12c", "guest", *SITE]
        cases = [
            (["--lock", "0102-0304", "--begin", "2030-02-30T10:00", "--end", "2030-06-17T12:00"],
             '--begin "2030-02-30T10:00" refused', "that month has 28 days"),
            (["--lock", "0102-0304", "--begin", "2040-01-01T00:00", "--end", "2040-01-02T00:00"],
             '--begin "2040-01-01T00:00" refused', "reads back as 2024 to 2039"),
            (["--lock", "20123456", "--begin", "2030-06-15T14:30", "--end", "2030-06-17T12:00"],
             '--lock "20123456" refused', "first field, so that field is 00 to 15"),
            (["--lock", "0102-0304", "--begin", "2030-06-15T14:30", "--end", "2030-06-17T12:00", "--colour", "red"],
             "--colour", "Run with --help"),
            (["--lock", "0102-0304", "--begin", "yesterday", "--end", "2030-06-17T12:00"],
             '--begin "yesterday" refused', "YYYY-MM-DDThh:mm"),
        ]
        for extra, names, accepted in cases:
            with self.subTest(extra=extra):
                r = self.run_kelbra(*guest, *extra)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(names, r.stderr)
                self.assertIn(accepted, r.stderr)
                self.assertEqual(r.stdout, "")
        self.assertEqual(self.read_card()["card"]["image"], before)

    def test_the_site_code_range_in_the_help_is_the_one_accepted(self):
        help_text = self.ok("guest", "--help")
        top = int(re.search(r"--site .*0 to (\d+) with bits 14 and 15 clear", help_text).group(1))
        guest = ["--encoder", "d12c", "guest", "--lock", "0102-0304", "--begin", "2030-06-15T14:30", "--end",
                 "2030-06-17T12:00", "--dry-run"]
        values = self.values(self.json_of(*guest, "--site", str(top))["card"])
        self.assertEqual(values["site_code"], str(top))
        for refused in [str(top + 1), "-1"]:
            with self.subTest(site=refused):
                r = self.run_kelbra(*guest, "--site", refused)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(f"give a number from 0 to {top}", r.stderr)

    def test_refused_options_of_the_other_commands_exit_2_and_send_nothing(self):
        self.ok("--encoder", "d12c", "emulator", "add-record", "--count", "2")
        cases = [
            (["records", "--max", "-1"], '--max "-1" refused', "0 to 256"),
            (["records", "--max", "257"], '--max "257" refused', "0 to 256"),
            (["records", "--format", "xml"], '--format "xml" refused', "table, csv or json"),
            (["emulator", "add-record", "--seconds", "3"], '--seconds "3" refused', "steps of two"),
            (["raw", "write", "AA", "0"], 'bytes "AA 0" refused', "odd number of digits"),
            # Refused by the API itself, which the tool trusts.
            (["e2", "write", "--data", "00" * 60], "--data refused", "at most 59 bytes"),
            (["init", "--type", "1", "--data", "0102030405"], "--data refused", "4 or 6 bytes; 5 were given"),
            (["raw", "write", "CC" * 65], "bytes refused", "1 to 64 bytes; 65 were given"),
        ]
        for args, names, accepted in cases:
            with self.subTest(args=args):
                r = self.run_kelbra("--encoder", "d12c", *args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(names, r.stderr)
                self.assertIn(accepted, r.stderr)
        self.assertEqual(len(self.json_of("--encoder", "d12c", "records")["records"]), 2)

    def test_a_reset_of_one_encoder_leaves_the_other_alone(self):
        self.ok("--encoder", "d12", "emulator", "remove")
        self.ok("--encoder", "d12c", "emulator", "remove")
        out = self.ok("--encoder", "d12c", "emulator", "reset")
        self.assertEqual(out, "The emulated encoder d12c now holds a blank card and no records.\n")
        self.assertIsNotNone(self.json_of("--encoder", "d12c", "emulator", "state")["state"]["card"])
        self.assertIsNone(self.json_of("--encoder", "d12", "emulator", "state")["state"]["card"])

    def test_a_raw_report_may_be_given_in_pieces(self):
        self.ok("--encoder", "d12c", "raw", "write", "AA028005", "2D")
        state = self.json_of("--encoder", "d12c", "emulator", "state")["state"]
        self.assertEqual(state["buzzer"], {"count": 1, "last": 5})

    def test_a_missing_card_is_a_failure_with_its_reason(self):
        self.ok("--encoder", "d12c", "emulator", "remove")
        r = self.run_kelbra("--no-wait", "--encoder", "d12c", "read")
        self.assertEqual(r.returncode, 1)
        self.assertIn("No card on the D12C encoder: place a card and try again", r.stderr)

    def test_a_blank_card_is_explained_as_blank(self):
        out = self.ok("--encoder", "d12c", "read")
        self.assertIn("holds a blank or foreign card", out)
        self.assertIn("the card is blank", out)

    def test_records_as_json_and_csv(self):
        self.ok("--encoder", "d12c", "emulator", "add-record", "--time", "2025-06-15T14:30", "--seconds", "46",
                "--count", "2")
        records = self.json_of("--encoder", "d12c", "records")["records"]
        self.assertEqual([r["index"] for r in records], [0, 1])
        self.assertEqual(records[1]["time"], "2025-06-15T14:30")
        self.assertEqual(records[1]["seconds"], 46)
        self.assertTrue(records[1]["record"].startswith("55"))
        self.assertTrue(records[1]["record"].endswith("01"))

        self.ok("--encoder", "d12c", "emulator", "add-record", "--time", "2039-12-31T23:58", "--seconds", "2")
        lines = self.ok("--encoder", "d12c", "records", "--format", "csv").splitlines()
        self.assertEqual(lines[0], "index,time,seconds,record")
        self.assertEqual(len(lines), 2)
        index, time, seconds, record = lines[1].split(",")
        self.assertEqual((index, time, seconds, len(record)), ("0", "2039-12-31T23:58", "2", 74))

    def test_records_can_stop_early(self):
        self.ok("--encoder", "d12c", "emulator", "add-record", "--count", "3")
        self.assertEqual(len(self.json_of("--encoder", "d12c", "records", "--max", "1")["records"]), 1)

    def test_decode_from_an_argument_and_from_standard_input(self):
        image = "C9341678048382017765067B9E1CFDFBCCCCCCCC"
        card = self.json_of("decode", image)
        self.assertEqual(card["kind"], "guest")
        self.assertEqual(self.values(card)["end"], "2026-12-31 23:59")
        from_stdin = json.loads(self.ok("--json", "decode", stdin="000001" + image + "00" * 13 + "\n"))
        self.assertEqual(from_stdin["image"], image)
        self.assertTrue(self.ok("decode", "C9341678" + "FF" * 16).startswith("An erase card:\n"))
        r = self.run_kelbra("decode", "C934")
        self.assertEqual(r.returncode, 2)
        self.assertIn("give a card image (40 hex digits)", r.stderr)

    def test_dry_run_writes_nothing(self):
        before = self.read_card()["card"]["image"]
        out = self.json_of("--encoder", "d12c", "check-out", *SITE, *ISSUE, "--dry-run")
        self.assertFalse(out["written"])
        self.assertEqual(out["card"]["kind"], "check-out")
        self.assertEqual(self.read_card()["card"]["image"], before)

    def test_rewrite_kind_turns_a_card_into_a_guest_card(self):
        self.ok("--encoder", "d12c", "guest", *SITE, "--lock", "0102-0304", "--begin", BEGIN, "--end", END,
                "--seq", "5")
        self.ok("--encoder", "d12c", "rewrite-kind", "--to", "f")
        self.assertEqual(self.read_card()["card"]["kind"], "rewritten")
        self.ok("--encoder", "d12c", "rewrite-kind", "--to", "guest")
        self.assertEqual(self.values(self.read_card()["card"])["sequence"], "5")

    def test_device_commands_answer(self):
        self.ok("--encoder", "d12c", "e2", "write", "--address", "0x10", "--data", "01020304")
        answer = self.json_of("--encoder", "d12c", "e2", "read", "--address", "0x10")["answer"]
        self.assertEqual(answer[6:14], "01020304")
        self.assertEqual(len(self.json_of("--encoder", "d12c", "rid")["answer"]), 72)
        self.ok("--encoder", "d12c", "beep")
        self.ok("--encoder", "d12c", "mode", "--mode1", "1", "--mode2", "0")
        state = self.json_of("--encoder", "d12c", "emulator", "state")["state"]
        self.assertEqual(state["buzzer"], {"count": 1, "last": 1})
        self.assertEqual(state["reader_mode"], {"mode1": 1, "mode2": 0})

    def test_the_state_is_shown_whole_while_another_program_changes_it(self):
        # The state grows between the tool's asking for its size and copying it.
        writer = subprocess.Popen(
            ["sh", "-c", 'i=0; while [ $i -lt 150 ]; do "$0" --encoder d12c emulator add-record --count 20 '
             '>/dev/null || exit 1; i=$((i+1)); done', KELBRA], env=self.env)
        try:
            shown = 0
            while writer.poll() is None and shown < 60:
                state = self.json_of("--encoder", "d12c", "emulator", "state")["state"]
                self.assertEqual(len(state["records"]) % 20, 0)
                shown += 1
        finally:
            self.assertEqual(writer.wait(timeout=60), 0)

    def test_a_state_directory_that_is_not_utf8_is_shown_in_json(self):
        name = os.path.join(os.fsencode(self.state.name), b"caf\xe9")
        os.mkdir(name)
        env = dict(self.env, KELBRA_EMULATOR_DIR=os.fsdecode(name))
        r = subprocess.run([KELBRA, "--json", "--encoder", "d12c", "emulator", "state"], env=env,
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(json.loads(r.stdout)["path"].endswith("caf\ufffd/d12c.json"))

    def test_adding_more_records_than_the_queue_holds_adds_none(self):
        state = self.json_of("--encoder", "d12c", "emulator", "state")
        full = state["state"]
        full["records"] = ["00" * 37] * (65536 - 100)
        with open(state["path"], "w", encoding="utf-8") as f:
            json.dump(full, f)
        r = self.run_kelbra("--encoder", "d12c", "emulator", "add-record", "--count", "256")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("none was queued", r.stderr)
        self.assertEqual(len(self.json_of("--encoder", "d12c", "emulator", "state")["state"]["records"]), 65436)

    def test_refused_values_that_look_like_no_value_or_steer_the_terminal(self):
        guest_data = "AAE402" + "C9341678048382017765067B9E1CFDFBCCCCCCCC" + "00" * 13
        cases = [
            (["beep", "--value", "-0"], '--value "-0" refused: it is no number'),
            (["records", "--max", "-0"], '--max "-0" refused: it is no number'),
            (["init", "--type", "1", "--data", ""], "--data"),
            (["emulator", "place", "--image", ""], "--image"),
            (["emulator", "place", "--serial", ""], "--serial"),
            (["decode", guest_data], "its read status is 0x02"),
            (["beep", "--value", "\x1b[31mred\x07"], '--value "\\x1B[31mred\\x07" refused'),
            (["beep", "--value", "\u0085\u00e9"], '--value "\\xC2\\x85\u00e9" refused'),
        ]
        before = self.json_of("--encoder", "d12c", "emulator", "state")["state"]
        for args, expected in cases:
            with self.subTest(args=args):
                r = self.run_kelbra("--encoder", "d12c", *args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(expected, r.stderr)
                self.assertFalse(any(ord(c) < 0x20 and c != "\n" or 0x7F <= ord(c) <= 0x9F for c in r.stderr),
                                 repr(r.stderr))
        self.assertEqual(self.json_of("--encoder", "d12c", "emulator", "state")["state"], before)

    def test_version(self):
        self.assertIn("library Kelmut-V9-20250105", self.ok("version"))

    def test_doctor_names_each_driver_and_the_configuration(self):
        out = self.ok("doctor")
        for driver in ("libd12.so", "libd12c.so"):
            self.assertRegex(out, rf"{driver}\s+loaded from /\S*/{driver}")
        self.assertIn("hotel.site = ", out)
        with tempfile.TemporaryDirectory() as folder:
            missing = os.path.join(folder, "missing.toml")
            r = self.run_kelbra("doctor", "--config", missing)
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertIn(f"Configuration refused: the configuration file {missing}", r.stdout)
            self.assertIn("loaded from", r.stdout, "the drivers are still reported")

    def examples(self):
        """Each subcommand's name and the command lines of its help's example."""
        text = self.ok("help-all")
        sections = text.split("## kelbra ")[1:]
        self.assertGreater(len(sections), 30)
        for s in sections:
            name = s.splitlines()[0].strip()
            example = s.split("```")[1].split("Example:\n", 1)[1] if "Example:\n" in s else ""
            yield name, [line.strip() for line in example.split("\n\n")[0].splitlines() if line.strip()]

    def test_every_subcommand_has_help_with_an_example_of_its_own(self):
        for name, lines in self.examples():
            with self.subTest(subcommand=name):
                self.assertTrue(lines, "no example")
                self.assertTrue(any(name in line for line in lines), lines)

    # Examples that run a long-lived service, need one running, or need
    # Windows (service reload runs under Wine: windows_service_test.py);
    # tests/service runs the service end to end, tests/service/web signs the
    # web desk in with kelbra desk.
    RUN_ELSEWHERE = {"serve", "service", "service install", "service reload", "service uninstall", "desk"}

    def test_every_example_of_the_help_works_as_written(self):
        for name, lines in self.examples():
            if name in self.RUN_ELSEWHERE:
                continue
            with self.subTest(subcommand=name), tempfile.TemporaryDirectory() as state:
                # The desk the examples assume: a configuration with the site code, and rooms.csv.
                config = os.path.join(state, "kelbra.toml")
                with open(config, "w", encoding="utf-8") as f:
                    f.write('[hotel]\nsite = 3413624\n\n[journal]\npath = "journal.sqlite"\n')
                with open(os.path.join(state, "rooms.csv"), "w", encoding="utf-8") as f:
                    f.write("room,lock\n0101,0101-0001\n0305,0103-0005\n")
                env = dict(self.env, KELBRA_EMULATOR_DIR=state, KELBRA_CONFIG=config,
                           KELBRA_STATE_DIR=state)
                subprocess.run([KELBRA, "rooms", "import", "rooms.csv"], env=env, cwd=state, check=True,
                               capture_output=True, timeout=30)
                for line in lines:
                    words = ends_from_now(shlex.split(line))
                    if ">" in words:
                        words = words[:words.index(">")]  # the output is what is checked, not the file
                    self.assertEqual(words[0], "kelbra")
                    r = subprocess.run([KELBRA, *words[1:]], env=env, cwd=state, capture_output=True, text=True,
                                       timeout=30)
                    self.assertEqual(r.returncode, 0, f"{line}\n{r.stderr}")

    def test_docs_match_the_help(self):
        with open(DOCS, encoding="utf-8") as f:
            self.assertEqual(f.read(), self.ok("help-all"),
                             "docs/cli.md is stale: rebuild it with the cli-docs target")


if __name__ == "__main__":
    KELBRA, DOCS = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
