"""The package against the header it binds, and how it finds the library."""

from __future__ import annotations

import ctypes
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import kelbra
from kelbra import _native

from conftest import REPOSITORY

HEADER = REPOSITORY / "include" / "kelbra" / "kelbra.h"


def _header_defines() -> dict:
    return {name: int(value) for name, value in
            re.findall(r"#define KELBRA_(\w+) \(?(-?\d+)\)?", HEADER.read_text())}


@pytest.mark.parametrize("name", ["OK", "INVALID_ARGUMENT", "CARD_NOT_READ", "BAD_STATUS", "NOT_GUEST_CARD",
                                  "TEST_VALUE"])
def test_results_are_those_of_the_header(name: str) -> None:
    assert getattr(kelbra, name) == _header_defines()[name]


def test_every_export_of_the_header_is_bound() -> None:
    exported = set(re.findall(r"KELBRA_(?:CALL|CDECL) (\w+)\(", HEADER.read_text()))
    bound = set(_native._PROTOTYPES) | set(_native._CDECL_PROTOTYPES)
    assert exported == bound


def _python(code: str, **environment: str) -> subprocess.CompletedProcess:
    env = dict(os.environ, **environment)
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)


def test_the_setting_may_name_the_folder_that_holds_the_library() -> None:
    folder = str(Path(os.environ[_native.LIBRARY_ENV]).parent)
    run = _python("import kelbra; print(kelbra.version())", KELBRA_LIBRARY=folder)
    assert run.stdout.strip() == "Kelmut-V9-20250105", run.stderr


def test_a_wrong_setting_is_reported_and_no_other_copy_is_loaded(tmp_path: Path) -> None:
    missing = tmp_path / "libkelbra.so"
    run = _python("import kelbra; kelbra.version()", KELBRA_LIBRARY=str(missing))
    assert run.returncode != 0
    assert "LibraryNotFound" in run.stderr and str(missing) in run.stderr


def test_every_control_of_the_emulator_header_is_bound() -> None:
    header = REPOSITORY / "drivers" / "emulator" / "include" / "kelbra" / "emulator.h"
    controls = set(re.findall(r"KELBRA_EMULATOR_CALL (kelbra_emulator_\w+)\(", header.read_text()))
    assert controls == set(_native._EMULATOR_PROTOTYPES)


def test_an_emulator_library_of_another_version_is_named() -> None:
    path = os.environ[_native.LIBRARY_ENV]
    library = ctypes.CDLL(path)
    with pytest.raises(kelbra.LibraryNotFound, match=f"{re.escape(path)} is of another version: it has no "
                                                     "kelbra_emulator_from_later"):
        _native._Functions([(library, {"kelbra_emulator_from_later": (ctypes.c_int32, [])})], path)


def test_a_trace_that_cannot_be_written_says_so_and_the_program_runs_on(tmp_path: Path) -> None:
    target = tmp_path / "no-such-folder" / "trace.log"
    run = _python("import kelbra; print(kelbra.version())", KELBRA_TRACE=str(target))
    assert run.returncode == 0 and run.stdout.strip() == "Kelmut-V9-20250105", run.stderr
    assert f'cannot be written to "{target}"' in run.stderr
    assert "The program runs on without a trace." in run.stderr
    assert not target.parent.exists()
