"""The port, the encoder commands and the utilities."""

from __future__ import annotations

import pytest

import kelbra
from kelbra import emulator


def test_identity() -> None:
    assert kelbra.version() == "Kelmut-V9-20250105"
    assert kelbra.self_test() == kelbra.TEST_VALUE


@pytest.mark.parametrize("data", [b"", bytes(range(256)), b"\x00\xff\x10"])
def test_hex_round_trip(data: bytes) -> None:
    text = kelbra.hex_text(data)
    assert text == data.hex().upper()
    assert kelbra.hex_bytes(text.lower()) == data


@pytest.mark.parametrize("text", ["0G", "01A"])
def test_hex_bytes_refuses_text_that_is_not_hex(text: str) -> None:
    with pytest.raises(ValueError, match=f"not hex text of an even number of digits: '{text}'"):
        kelbra.hex_bytes(text)


def test_write_block_is_the_fixed_text() -> None:
    assert kelbra.write_block(kelbra.D12C, 3) == "55050100F000006A"


@pytest.mark.parametrize("size", [0, 65])
def test_a_raw_write_of_a_bad_length_is_refused_by_the_library(size: int) -> None:
    with pytest.raises(kelbra.InvalidArgument) as raised:
        kelbra.direct_write(kelbra.D12C, bytes(size))
    assert raised.value.result == kelbra.INVALID_ARGUMENT


def test_a_raw_frame_is_answered_and_read_back() -> None:
    kelbra.open(kelbra.D12C)
    frame = bytes([0xAA, 0x01, 0xE4, 0xAA ^ 0x01 ^ 0xE4])
    kelbra.direct_write(kelbra.D12C, frame)
    report = kelbra.direct_read(kelbra.D12C)
    assert len(report) == 64 and report[:3] == bytes([0xAA, 0xE4, 0x01])


def test_reading_with_nothing_to_read_raises_the_drivers_result() -> None:
    with pytest.raises(kelbra.DriverError) as raised:
        kelbra.direct_read(kelbra.D12C)
    assert raised.value.result == 1001
    assert emulator.result_text(1001) in raised.value.sentence


@pytest.mark.parametrize("kind, encoder", [(2, kelbra.D12C), (0x100, kelbra.D12), (-1, kelbra.D12C)])
def test_a_failure_names_the_encoder_the_library_chose_for_any_encoder_kind(kind: int, encoder) -> None:
    with pytest.raises(kelbra.DriverError) as raised:
        kelbra.direct_read(kind)
    assert raised.value.result == 1001
    assert raised.value.encoder is encoder


def test_commands_reach_the_encoder() -> None:
    kelbra.buzzer(kelbra.D12C, 7)
    kelbra.set_reader_mode(kelbra.D12C, 2, 3)
    kelbra.write_e2(kelbra.D12C, 0x10, b"\x01\x02\x03")
    state = emulator.state(kelbra.D12C)
    assert state["buzzer"] == {"last": 7, "count": 1}
    assert state["reader_mode"] == {"mode1": 2, "mode2": 3}
    assert kelbra.read_e2(kelbra.D12C, 0x10)[3:6] == b"\x01\x02\x03"


def test_identifiers_come_from_the_encoder() -> None:
    emulator.set_rid(kelbra.D12C, bytes.fromhex("01020304"))
    emulator.set_t5557_id(kelbra.D12C, bytes.fromhex("0506070809"))
    assert kelbra.read_rid(kelbra.D12C)[3:7] == bytes.fromhex("01020304")
    assert kelbra.read_t5557_id(kelbra.D12C)[3:8] == bytes.fromhex("0506070809")
