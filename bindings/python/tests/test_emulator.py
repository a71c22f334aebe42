"""The emulator controls, as the tests of an integrator use them."""

from __future__ import annotations

import pytest

import kelbra
from kelbra import emulator


def test_state_lives_in_the_configured_directory(emulator_dir) -> None:
    assert emulator.state_path(kelbra.D12) == emulator_dir / "d12.json"
    assert emulator.state_path(kelbra.D12C) == emulator_dir / "d12c.json"


def test_a_card_placed_on_one_encoder_is_not_on_the_other() -> None:
    image = bytes(range(1, 21))
    emulator.place_card(kelbra.D12, image, serial=bytes.fromhex("CAFEF00D"))
    assert emulator.state(kelbra.D12)["card"] == {
        "image": image.hex().upper(), "serial": "CAFEF00D", "initialised": False, "init_data": ""}
    assert emulator.state(kelbra.D12C)["card"]["image"] == "00" * 20


def test_remove_and_reset() -> None:
    emulator.remove_card(kelbra.D12C)
    assert emulator.state(kelbra.D12C)["card"] is None
    emulator.reset(kelbra.D12C)
    assert emulator.state(kelbra.D12C)["card"]["image"] == "00" * 20


@pytest.mark.parametrize("call", [
    lambda: emulator.place_card(kelbra.D12C, bytes(19)),
    lambda: emulator.place_card(kelbra.D12C, None, serial=bytes(5)),
    lambda: emulator.add_record(kelbra.D12C, bytes(36)),
    lambda: emulator.add_records(kelbra.D12C, [bytes(37), bytes(38)]),
    lambda: emulator.set_rid(kelbra.D12C, bytes(3)),
    lambda: emulator.set_t5557_id(kelbra.D12C, bytes(4)),
])
def test_byte_arguments_of_the_wrong_size_are_refused(call) -> None:
    with pytest.raises(ValueError):
        call()


def test_a_corrupt_state_raises_the_emulators_result_and_is_left_alone() -> None:
    path = emulator.state_path(kelbra.D12C)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("{")
    with pytest.raises(kelbra.EmulatorError) as raised:
        emulator.remove_card(kelbra.D12C)
    assert raised.value.result == -1
    assert raised.value.sentence.lower().startswith(emulator.result_text(-1).lower())
    assert path.read_text() == "{"


def test_records_are_queued_all_or_none() -> None:
    records = [bytes(4) + bytes.fromhex("067B9E17") + bytes([n]) * 29 for n in range(3)]
    emulator.add_records(kelbra.D12C, records)
    assert emulator.state(kelbra.D12C)["records"] == [r.hex().upper() for r in records]
    with pytest.raises(ValueError):
        emulator.add_records(kelbra.D12C, records + [bytes(36)])
    with pytest.raises(kelbra.EmulatorError) as full:
        emulator.add_records(kelbra.D12C, [records[0]] * 65534)
    assert full.value.result == -5
    assert len(emulator.state(kelbra.D12C)["records"]) == 3
