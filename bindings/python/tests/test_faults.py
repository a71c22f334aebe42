"""Faults staged on the emulated encoder, as an integrator's tests use them to
see how their program copes: each fires as the emulator says it does."""

from __future__ import annotations

from typing import Optional

import pytest

import kelbra
from kelbra import emulator
from kelbra.emulator import Fault

GUEST = dict(site=0x341678, seq=5, card_no=0x77, begin="2506151430", end="2612312359", lock_no="01020304")
BLANK = "00" * 20
PING = bytes([0xAA, 0x01, 0xE4, 0xAA ^ 0x01 ^ 0xE4])  # a frame the encoder answers


def slot(encoder: kelbra.EncoderKind) -> str:
    return emulator.state(encoder)["card"]["image"]


def verified_key(encoder: kelbra.EncoderKind) -> Optional[str]:
    """A guest key written and read back, as the desk verifies every card: None
    when the card read back holds what was written, else what the desk says."""
    try:
        image = kelbra.guest_card(encoder, **GUEST)
    except kelbra.DriverError:
        return "write-failed"
    try:
        data = kelbra.read_card(encoder)
    except kelbra.DriverError:
        return "read-back-failed"
    return None if data.image.hex == image.hex else "mismatch"


@pytest.mark.parametrize("encoder", [kelbra.D12, kelbra.D12C])
@pytest.mark.parametrize("fault, failure, card_after", [
    (Fault.CARD_KEEPS_BYTES, "mismatch", BLANK),
    (Fault.FAIL_NEXT_WRITE, "write-failed", BLANK),
    (Fault.FAIL_NEXT_READ, "read-back-failed", "C9341678048382017765067B9E1CFDFBCCCCCCCC"),
])
def test_each_fault_fails_a_verified_key_as_the_desk_names_it(
    encoder: kelbra.EncoderKind, fault: Fault, failure: str, card_after: str
) -> None:
    emulator.stage_faults(encoder, fault)
    assert emulator.staged_faults(encoder) == fault
    assert verified_key(encoder) == failure
    assert slot(encoder) == card_after
    # A transfer fault fires once; a card that keeps its bytes stays so until cleared.
    if fault == Fault.CARD_KEEPS_BYTES:
        assert emulator.staged_faults(encoder) == fault
        assert verified_key(encoder) == "mismatch"
        emulator.stage_faults(encoder, Fault.NONE)
    assert emulator.staged_faults(encoder) == Fault.NONE
    assert verified_key(encoder) is None


def test_a_failed_write_carries_the_drivers_result_and_the_image_it_meant() -> None:
    emulator.stage_faults(kelbra.D12C, Fault.FAIL_NEXT_WRITE)
    with pytest.raises(kelbra.DriverError) as raised:
        kelbra.guest_card(kelbra.D12C, **GUEST)
    assert raised.value.result == emulator.STAGED_FAULT
    assert raised.value.encoder is kelbra.D12C
    assert raised.value.image is not None and raised.value.image.hex.startswith("C9341678")
    assert emulator.result_text(emulator.STAGED_FAULT) in raised.value.sentence


def test_a_failed_raw_write_never_reaches_the_encoder() -> None:
    emulator.stage_faults(kelbra.D12C, Fault.FAIL_NEXT_WRITE)
    with pytest.raises(kelbra.DriverError) as raised:
        kelbra.direct_write(kelbra.D12C, PING)
    assert raised.value.result == emulator.STAGED_FAULT
    with pytest.raises(kelbra.DriverError) as nothing:
        kelbra.direct_read(kelbra.D12C)
    assert nothing.value.result == 1001  # no command was taken, so no answer waits
    kelbra.direct_write(kelbra.D12C, PING)
    assert kelbra.direct_read(kelbra.D12C)[:3] == bytes([0xAA, 0xE4, 0x01])


def test_a_failed_raw_read_loses_that_answer() -> None:
    emulator.stage_faults(kelbra.D12C, Fault.FAIL_NEXT_READ)
    kelbra.direct_write(kelbra.D12C, PING)
    with pytest.raises(kelbra.DriverError) as raised:
        kelbra.direct_read(kelbra.D12C)
    assert raised.value.result == emulator.STAGED_FAULT
    with pytest.raises(kelbra.DriverError) as lost:
        kelbra.direct_read(kelbra.D12C)
    assert lost.value.result == 1001


def test_staging_replaces_the_set_is_kept_by_a_placed_card_and_cleared_by_a_reset() -> None:
    both = Fault.CARD_KEEPS_BYTES | Fault.FAIL_NEXT_READ
    emulator.stage_faults(kelbra.D12C, both)
    assert emulator.state(kelbra.D12C)["faults"] == {
        "card_keeps_bytes": True, "fail_next_write": False, "fail_next_read": True}
    assert emulator.staged_faults(kelbra.D12) == Fault.NONE  # the other encoder has its own
    emulator.stage_faults(kelbra.D12C, 2)  # a plain int of Fault bits
    assert emulator.staged_faults(kelbra.D12C) == Fault.FAIL_NEXT_WRITE
    emulator.stage_faults(kelbra.D12C, both)
    emulator.place_card(kelbra.D12C)
    assert emulator.staged_faults(kelbra.D12C) == both
    emulator.reset(kelbra.D12C)
    assert emulator.staged_faults(kelbra.D12C) == Fault.NONE


@pytest.mark.parametrize("faults, error", [
    (8, kelbra.InvalidArgument),
    (-1, kelbra.InvalidArgument),
    (Fault.FAIL_NEXT_READ | 0x10, kelbra.InvalidArgument),
    (True, TypeError),
    ("fail-next-write", TypeError),
    (None, TypeError),
])
def test_faults_the_emulator_does_not_know_are_refused_and_nothing_changes(faults: object, error: type) -> None:
    emulator.stage_faults(kelbra.D12C, Fault.FAIL_NEXT_WRITE)
    with pytest.raises(error) as raised:
        emulator.stage_faults(kelbra.D12C, faults)  # type: ignore[arg-type]
    if error is kelbra.InvalidArgument:
        assert "0 to 7" in raised.value.sentence and "nothing was staged" in raised.value.sentence
    assert emulator.staged_faults(kelbra.D12C) == Fault.FAIL_NEXT_WRITE


def test_a_corrupt_state_is_reported_by_stage_faults() -> None:
    path = emulator.state_path(kelbra.D12C)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("{")
    with pytest.raises(kelbra.EmulatorError) as raised:
        emulator.stage_faults(kelbra.D12C, Fault.FAIL_NEXT_READ)
    assert raised.value.result == -1
    assert path.read_text() == "{"
