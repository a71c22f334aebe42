"""chain.py reads a desk's job journal as GET /v1/journal does: the archives of
rolls kept, oldest first, then jobs.jsonl, without dispatch lines, without the
copies a roll carries into the new file, without a torn last line.

Usage: chain_journal_test.py
"""

import json
import os
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from chain import job_lines  # noqa: E402


def job(at, id, state, carried=False):
    line = {"carried": True} if carried else {}
    return json.dumps(line | {"at": at, "job": {"id": id, "state": state, "encoder": "d12"}})


def dispatch(at, ids, carried=False):
    return json.dumps(({"carried": True} if carried else {}) | {"at": at, "dispatched": ids, "boot": "b1"})


class JobLines(unittest.TestCase):
    def test_a_rolled_journal_gives_each_line_once_in_order(self):
        with tempfile.TemporaryDirectory() as d:
            state = Path(d)
            files = {
                "jobs-20261223T170000.000Z.jsonl": [job("t1", 1, "pending"), dispatch("t2", [1]),
                                                    job("t3", 1, "done"), job("t4", 2, "pending")],
                # The second roll carries what the first carried and what came after it.
                "jobs-20261223T180000.000Z.jsonl": [job("t3", 1, "done", True), job("t4", 2, "pending", True),
                                                    dispatch("t5", [2], True), job("t6", 2, "processing")],
                "jobs.jsonl": [job("t3", 1, "done", True), job("t6", 2, "processing", True),
                               dispatch("t5", [2], True), job("t7", 2, "done"), job("t8", 3, "pending"),
                               '{"at": "t9", "job": {"id": 3, "sta'],
                # Not an archive of jobs.jsonl: never read.
                "jobs-copy.jsonl": [job("x1", 9, "done")],
            }
            for name, lines in files.items():
                (state / name).write_text("\n".join(lines) + "\n")
            # A roll cut short between naming the archive and the rename: the current file under both names.
            os.link(state / "jobs.jsonl", state / "jobs-20261223T190000.000Z.jsonl")
            self.assertEqual([(e["at"], e["job"]["id"], e["job"]["state"]) for e in job_lines(state)],
                             [("t1", 1, "pending"), ("t3", 1, "done"), ("t4", 2, "pending"),
                              ("t6", 2, "processing"), ("t7", 2, "done"), ("t8", 3, "pending")])

    def test_an_empty_state_folder_has_no_lines(self):
        with tempfile.TemporaryDirectory() as d:
            self.assertEqual(job_lines(Path(d)), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
