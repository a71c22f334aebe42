"""Values the C functions would cut or misread are refused before the call,
with the accepted range; dates may be ISO 8601 texts."""

from __future__ import annotations

import datetime
import re
from typing import Any, Callable, Dict

import pytest

import kelbra
from kelbra import _native, emulator

CARD = dict(site=0x341678, seq=5, card_no=0x77)
GUEST = dict(CARD, begin="2506151430", end="2612312359", lock_no="01020304")
STAFF = dict(CARD, begin="2506151430", time_of_day="0830", end="2612312359")
D12C = kelbra.D12C


def guest(**changed: Any) -> Callable[[], Any]:
    return lambda: kelbra.guest_card(D12C, **dict(GUEST, **changed))


# (call, words the refusal must hold)
REFUSED = [
    (lambda: kelbra.hex_text(b"\xab" * 65537), "0 to 16384 bytes, not 65537"),
    (lambda: kelbra.hex_bytes("A" * 65538), "0 to 32766 digits, not 65538"),
    (lambda: kelbra.write_e2(D12C, 0, b"\x77" * 261), "0 to 59 bytes, not 261"),
    (lambda: kelbra.write_e2(D12C, 256, b"\x77"), "the E2 address is 0 to 255, not 256"),
    (lambda: kelbra.direct_write(D12C, b"\x01" * 257), "1 to 64 bytes, not 257"),
    (lambda: kelbra.buzzer(D12C, 0x105), "the beep byte is 0 to 255, not 261"),
    (lambda: kelbra.set_reader_mode(D12C, -1, 0), "mode1 is 0 to 255, not -1"),
    (lambda: kelbra.read_block(D12C, 300), "the block number is 0 to 255, not 300"),
    (lambda: kelbra.buzzer(2**31, 1), "the encoder kind is -2147483648 to 2147483647, not 2147483648"),
    (guest(site=2**31), "0 to 16728063 with bits 14 and 15 clear, not 2147483648"),
    (guest(site=0x345678), "it would read back as 3413624"),
    (guest(site=-1), "site code is 0 to 16728063"),
    (guest(seq=16), "the card sequence is 0 to 15, not 16"),
    (guest(card_no=256), "the card number is 0 to 255, not 256"),
    (guest(flag=2), "the card flag is 0 to 1, not 2"),
    (guest(doors=16), "the doors nibble is 0 to 15, not 16"),
    (guest(begin=datetime.datetime(1999, 1, 1)), "the years 2024 to 2039 (the card keeps the year in 4 bits), not 1999"),
    (guest(begin=datetime.datetime(2100, 1, 1)), "not 2100"),
    (guest(begin="2040-01-01T00:00"), "not 2040"),
    (guest(begin="2025-02-30T10:00"), "'2025-02-30T10:00' is no date-time"),
    (guest(begin="2513151430"), "'2513151430' is no date-time"),
    (guest(begin="2025-06-15"), "'2025-06-15' is no date-time"),
    (guest(begin="2025-06-15T14:30+02:00"), "has a time zone"),
    (guest(lock_no="20123456"), "first field is 00 to 15"),
    (guest(lock_no="0102030"), "eight digits"),
    (lambda: kelbra.group_card(D12C, **STAFF, group=256), "the group is 0 to 255, not 256"),
    (lambda: kelbra.master_card(D12C, **STAFF, byte4=128), "byte 4 is 0 to 127"),
    (lambda: kelbra.master_card(D12C, **dict(STAFF, time_of_day="0835")), "steps of ten minutes"),
    (lambda: kelbra.master_card(D12C, **dict(STAFF, time_of_day="24:00")), "not 24:00"),
    (lambda: kelbra.building_card(D12C, **STAFF, building="16"), "16 is above 15"),
    (lambda: kelbra.floor_card(D12C, **STAFF, building_floor="07A9"), "four digits BBFF"),
    (lambda: kelbra.time_set_card(D12C, **CARD, week_day=11, issued="2506151430"), "the week day is 0 to 7"),
    (lambda: kelbra.reset_card(D12C, **CARD, issued="2506151430", byte6=256), "byte 6 is 0 to 255"),
    (lambda: kelbra.erase_card(D12C, site=2**24), "not 16777216"),
    (lambda: kelbra.ini_card(D12C, 3), "the card type is 0 to 2, not 3"),
    (lambda: kelbra.ini_card1(D12C, 2, "0A0B0C0D"), "the card type is 0 to 1, not 2"),
    (lambda: kelbra.ini_card2(D12C, 0, "0A0B0C0D"), "12 hex digits"),
    (lambda: kelbra.read_write_card_flag(D12C, 4), "the rewrite mode is 0 to 3, not 4"),
]


@pytest.mark.parametrize("call, words", REFUSED, ids=[words for _, words in REFUSED])
def test_a_value_out_of_range_is_refused_before_anything_is_sent(call: Callable[[], Any], words: str) -> None:
    before = emulator.state(D12C)
    with pytest.raises(ValueError, match="(?i)" + re.escape(words)) as raised:
        call()
    assert isinstance(raised.value, kelbra.InvalidArgument)
    assert raised.value.result == kelbra.INVALID_ARGUMENT
    assert "nothing was sent to the encoder" in raised.value.sentence
    assert emulator.state(D12C) == before


@pytest.mark.parametrize("call", [
    lambda: kelbra.card_kind(None),
    lambda: kelbra.guest_lock_no(b"AAE401"),
    lambda: kelbra.opening_time(None),
    lambda: kelbra.buzzer(D12C, 1.0),
    lambda: kelbra.buzzer("1", 1),
    guest(begin=20250615),
    guest(lock_no=1020304),
    lambda: kelbra.direct_write(D12C, "AA"),
])
def test_a_value_of_the_wrong_type_is_a_type_error(call: Callable[[], Any]) -> None:
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("begin", ["2025-06-15T14:30", "2025-06-15 14:30", "2025-06-15T14:30:59",
                                   datetime.datetime(2025, 6, 15, 14, 30, 59)])
def test_iso_8601_date_times_are_the_card_s_own_form(begin: Any) -> None:
    assert kelbra.guest_card(D12C, **dict(GUEST, begin=begin)) == kelbra.guest_card(D12C, **GUEST)


def test_the_edges_of_each_range_are_accepted() -> None:
    kelbra.guest_card(D12C, **dict(GUEST, site=0xFF3FFF, seq=15, card_no=255, flag=True, doors=15,
                                   begin="2024-01-01T00:00", end="2039-12-31T23:59", lock_no="1599-9900"))
    assert emulator.state(D12C)["card"]["image"].startswith("C9FF3FFF")
    kelbra.master_card(D12C, **dict(STAFF, time_of_day="23:50", byte4=127))
    kelbra.write_e2(D12C, 255, b"\x01" * 59)
    assert kelbra.hex_text(b"\xab" * 16384) == "AB" * 16384


def test_the_state_is_read_whole_while_it_grows() -> None:
    functions = _native.emulator()
    real = functions.kelbra_emulator_state_json
    calls = []

    def growing(kind: int, out: Any, size: int) -> int:
        # Another program queues a record between each size and copy.
        calls.append(size)
        if len(calls) in (2, 3):
            emulator.add_record(D12C, bytes(37))
        return real(kind, out, size)

    functions.kelbra_emulator_state_json = growing
    try:
        state = emulator.state(D12C)
    finally:
        functions.kelbra_emulator_state_json = real
    assert len(state["records"]) == 2
    assert len(calls) == 4
