"""Every card kind: the image each builder composes, that it reaches the card
on the encoder, and how a failed write is reported."""

from __future__ import annotations

import datetime
from typing import Any, Callable, Dict

import pytest

import kelbra
from kelbra import emulator

from conftest import on_fresh_thread

CARD = dict(site=0x341678, seq=5, card_no=0x77)
GUEST = dict(CARD, begin="2506151430", end="2612312359", lock_no="01020304", doors=9)
STAFF = dict(CARD, flag=0, doors=3, byte4=0x44, begin="2506151430", time_of_day="0830", end="2612312359")
ISSUED = dict(CARD, issued="2506151430")

# (builder, arguments, image on a thread that has drawn no pseudo-random byte)
KINDS = [
    (kelbra.guest_card, GUEST, "C9341678048382017765067B9E1CFDFBCCCCCCCC"),
    (kelbra.guest_card, dict(GUEST, flag=1), "C9341678848382017765067B9E1CFDFBCCCCCCCC"),
    (kelbra.guest_card1, GUEST, "C9345678048382017765067B9E1CFDFBCCCCCCCC"),
    (kelbra.guest_card2, GUEST, "C9341678048302017765067B9E1CFDFBCCCCCCCC"),
    (kelbra.check_out_card, ISSUED, "C93416782923BE847775067B9EE16CD6CCCCCCCC"),
    (kelbra.group_card, dict(STAFF, group=0x55), "C9341678444355307785067B9E1CFDFBCCCCCCCC"),
    (kelbra.emergency_card, STAFF, "C93456784443293077A5067B9E1CFDFBCCCCCCCC"),
    (kelbra.master_card, STAFF, "C93416784443293077B5067B9E1CFDFBCCCCCCCC"),
    (kelbra.building_card, dict(STAFF, building="07"), "C93416784443293777C5067B9E1CFDFBCCCCCCCC"),
    (kelbra.floor_card, dict(STAFF, building_floor="0709"), "C93416784443093777D5067B9E1CFDFBCCCCCCCC"),
    (kelbra.record_card, dict(ISSUED, record=0x11), "C93416782923BE117715067B9E84E16CCCCCCCCC"),
    (kelbra.room_set_card, dict(ISSUED, doors=3, lock_no="01020304"), "C9341678040302317725067B9E2923BECCCCCCCC"),
    (kelbra.time_set_card, dict(ISSUED, week_day=3), "C93416782923BE847735067B9E03E16CCCCCCCCC"),
    (kelbra.limit_card, dict(ISSUED, limit=b"WXYZ"), "C93416785758595A7745067B9E2923BECCCCCCCC"),
    (kelbra.group_set_card, dict(ISSUED, byte6=0x11, byte7=0x22), "C9341678292311227755067B9EBE84E1CCCCCCCC"),
    (kelbra.reset_card, dict(ISSUED, byte6=0x11, byte7=0x22), "C9341678E98711227705067B9E2923BECCCCCCCC"),
    (kelbra.close_card, ISSUED, "C9343FFFE98700007705067B9E2923BECCCCCCCC"),
    (kelbra.erase_card, dict(site=0x341678), "C9341678" + "F" * 32),
]


@pytest.mark.parametrize("encoder", [kelbra.D12, kelbra.D12C])
@pytest.mark.parametrize("builder, arguments, expected", KINDS,
                         ids=[f"{k[0].__name__}-{i}" for i, k in enumerate(KINDS)])
def test_builder_composes_the_image_and_writes_it_to_the_card(
    builder: Callable[..., kelbra.CardImage], arguments: Dict[str, Any], expected: str, encoder: kelbra.EncoderKind
) -> None:
    image = on_fresh_thread(lambda: builder(encoder, **arguments))
    assert image.hex == expected
    assert emulator.state(encoder)["card"]["image"] == expected


def test_dates_and_times_may_be_given_as_datetime_values() -> None:
    as_text = kelbra.group_card(kelbra.D12C, **dict(STAFF, group=1))
    as_values = kelbra.group_card(
        kelbra.D12C,
        **dict(STAFF, group=1, begin=datetime.datetime(2025, 6, 15, 14, 30), time_of_day=datetime.time(8, 30),
               end=datetime.datetime(2026, 12, 31, 23, 59)),
    )
    assert as_values == as_text


def test_image_exposes_its_bytes_and_kind() -> None:
    image = kelbra.guest_card(kelbra.D12C, **GUEST)
    assert image.bytes[:4] == bytes([0xC9, 0x34, 0x16, 0x78])
    assert image.kind_code == 6
    assert str(image).startswith("C9 34 16 78 04 83")


@pytest.mark.parametrize("encoder", [kelbra.D12C, 0x201])  # the library reads only the low byte
def test_a_failed_write_raises_the_drivers_result_and_keeps_the_image(encoder) -> None:
    emulator.reset(kelbra.D12C)
    emulator.state_path(kelbra.D12C).write_text("not a state")
    with pytest.raises(kelbra.DriverError) as raised:
        kelbra.guest_card(encoder, **GUEST)
    assert raised.value.result == 1002
    assert raised.value.encoder is kelbra.D12C
    assert raised.value.image == kelbra.CardImage("C9341678048382017765067B9E1CFDFBCCCCCCCC")
    assert emulator.result_text(1002) in raised.value.sentence


def test_a_short_text_is_refused_by_the_library_and_nothing_is_written() -> None:
    with pytest.raises(kelbra.InvalidArgument) as raised:
        kelbra.guest_card(kelbra.D12C, **dict(GUEST, end="2612"))
    assert raised.value.result == kelbra.INVALID_ARGUMENT
    assert emulator.state(kelbra.D12C)["card"]["image"] == "00" * 20


@pytest.mark.parametrize("call", [
    lambda: kelbra.limit_card(kelbra.D12C, **dict(ISSUED, limit=b"WXY")),
    lambda: kelbra.write_card(kelbra.D12C, bytes(31)),
])
def test_raw_byte_arguments_of_the_wrong_size_are_refused_before_the_library_reads_them(call) -> None:
    with pytest.raises(ValueError):
        call()


def test_write_card_sends_the_payload_as_it_is() -> None:
    payload = bytes(range(20)) + bytes([0xCC]) * 12
    kelbra.write_card(kelbra.D12C, payload)
    assert emulator.state(kelbra.D12C)["card"]["image"] == payload[:20].hex().upper()
