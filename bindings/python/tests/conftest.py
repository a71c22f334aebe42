"""Every test gets an emulated encoder of its own: a fresh state directory."""

from __future__ import annotations

import threading
from pathlib import Path
from typing import Callable, TypeVar

import pytest

T = TypeVar("T")

REPOSITORY = Path(__file__).resolve().parents[3]


@pytest.fixture(autouse=True)
def emulator_dir(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    state = tmp_path / "emulator"
    monkeypatch.setenv("KELBRA_EMULATOR_DIR", str(state))
    return state


def on_fresh_thread(call: Callable[[], T]) -> T:
    """Runs call on a new thread, whose pseudo-random sequence starts afresh,
    so the images of kinds with pseudo-random bytes are known."""
    results = []
    errors = []

    def run() -> None:
        try:
            results.append(call())
        except BaseException as error:  # handed to the caller's thread
            errors.append(error)

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    if errors:
        raise errors[0]
    return results[0]
