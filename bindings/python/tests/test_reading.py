"""Reading a card back and decoding it, records, initialisation, kind rewrite."""

from __future__ import annotations

from datetime import datetime

import pytest

import kelbra
from kelbra import emulator

GUEST = dict(site=0x341678, seq=5, card_no=0x77, begin="2506151430", end="2612312359", lock_no="01020304")
# A card data string: bytes 0 and 1, the read status 0x01, the guest image
# above, then the rest of the answer.
GUEST_DATA = "AAE401" + "C9341678048382017765067B9E1CFDFBCCCCCCCC" + "00" * 13


def test_a_written_guest_card_reads_back_as_it_was_issued() -> None:
    kelbra.guest_card(kelbra.D12C, **GUEST)
    data = kelbra.read_card(kelbra.D12C)
    assert data.read_status == 0x01
    assert data.image.hex == "C9341678048382017765067B9E1CFDFBCCCCCCCC"
    assert (kelbra.card_kind(data), kelbra.guest_lock_no(data)) == ("6", "01020304")
    assert (kelbra.guest_begin(data), kelbra.guest_end(data)) == (datetime(2025, 6, 15, 14, 30),
                                                                   datetime(2026, 12, 31, 23, 59))


def test_without_a_card_the_read_succeeds_but_the_decoders_refuse_it() -> None:
    emulator.remove_card(kelbra.D12C)
    data = kelbra.read_card(kelbra.D12C)
    assert data.read_status == 0x00
    with pytest.raises(kelbra.BadCardData) as raised:
        kelbra.card_kind(data)
    assert raised.value.result == kelbra.BAD_STATUS


@pytest.mark.parametrize("decoder", [kelbra.card_kind, kelbra.guest_lock_no, kelbra.guest_begin, kelbra.guest_end])
def test_every_decoder_refuses_a_card_that_was_not_read(decoder) -> None:
    not_read = GUEST_DATA[:5] + "2" + GUEST_DATA[6:]
    with pytest.raises(kelbra.BadCardData) as raised:
        decoder(not_read)
    assert raised.value.result == kelbra.BAD_STATUS
    assert raised.value.sentence


def test_the_lock_number_is_refused_on_another_kind_but_the_times_are_not() -> None:
    check_out = GUEST_DATA[:24] + "7" + GUEST_DATA[25:]
    with pytest.raises(kelbra.NotGuestCard) as raised:
        kelbra.guest_lock_no(check_out)
    assert raised.value.result == kelbra.NOT_GUEST_CARD
    assert kelbra.guest_begin(check_out) == datetime(2025, 6, 15, 14, 30)


def test_decoders_read_lower_case_hex() -> None:
    assert kelbra.guest_end(GUEST_DATA.lower()) == datetime(2026, 12, 31, 23, 59)


# Packed begin times (image bytes 10 to 12) that decode to no calendar time.
@pytest.mark.parametrize("packed, text", [("067BFF", "2506151563"), ("06FB9E", "2506311430"),
                                          ("0F7B9E", "2515151430")])
def test_a_time_that_is_no_date_is_refused_with_the_text_it_holds(packed: str, text: str) -> None:
    data = GUEST_DATA[:26] + packed + GUEST_DATA[32:]
    with pytest.raises(kelbra.BadCardData) as raised:
        kelbra.guest_begin(data)
    assert text in raised.value.sentence


def test_a_short_data_string_is_refused() -> None:
    with pytest.raises(kelbra.BadCardData):
        kelbra.guest_end(GUEST_DATA[:30])


def _record(minute_byte: int) -> bytes:
    # Opening time 25-06-15 14:30 packed in bytes 4 to 6, 46 seconds in byte 7.
    return bytes([0, 1, 2, 3, 0x06, 0x7B, minute_byte, 0x17]) + bytes(29)


def test_the_download_returns_every_queued_record_in_order_with_its_time() -> None:
    for minute_byte in (0x9E, 0x9F, 0xA0):
        emulator.add_record(kelbra.D12C, _record(minute_byte))
    records = kelbra.read_records(kelbra.D12C)
    assert [r.sequence for r in records] == [0, 1, 2]
    assert all(r.bytes[0] == 0x55 for r in records)
    times = [kelbra.opening_time(r) for r in records]
    assert [t.time for t in times] == [datetime(2025, 6, 15, 14, minute, 46) for minute in (30, 31, 32)]
    assert {t.mark for t in times} == {"5"}
    assert emulator.state(kelbra.D12C)["records"] == []


def test_an_empty_download_returns_no_record() -> None:
    assert kelbra.read_records(kelbra.D12C) == []


def test_initialisation_marks_the_card_and_answers_like_a_read() -> None:
    answer = kelbra.ini_card1(kelbra.D12C, 1, "0A0B0C0D")
    assert answer[2] == 0x01
    card = emulator.state(kelbra.D12C)["card"]
    assert (card["initialised"], card["init_data"]) == (True, "0A0B0C0D")


def test_the_kind_rewrite_turns_a_guest_card_into_kind_f_and_reports_the_serial() -> None:
    kelbra.guest_card(kelbra.D12C, **GUEST)
    emulator.place_card(kelbra.D12C, kelbra.read_card(kelbra.D12C).image, serial=bytes.fromhex("0A0B0C0D"))
    assert kelbra.read_write_card_flag(kelbra.D12C, 0) == bytes.fromhex("0A0B0C0D")
    assert emulator.state(kelbra.D12C)["card"]["image"][18:20] == "F5"


def test_the_kind_rewrite_of_an_unread_card_raises_card_not_read() -> None:
    emulator.remove_card(kelbra.D12C)
    with pytest.raises(kelbra.CardNotRead) as raised:
        kelbra.read_write_card_flag(kelbra.D12C, 3)
    assert raised.value.result == kelbra.CARD_NOT_READ
