"""The card builders: each composes a card image, writes it to the card on the
encoder and returns the image. The arguments keep the library's meaning; each
is checked against the range the card keeps before the call (InvalidArgument,
a ValueError), and the date-times may also be ISO 8601 texts or datetime
values, the times of day datetime.time values."""

from __future__ import annotations

import ctypes
from typing import Any, Callable

from . import _checks as check
from . import _native
from .errors import device_error
from .values import CardImage, DateTime, EncoderKind, TimeOfDay

_CARD_HEX_SIZE = 41


def _build(encoder: EncoderKind, function: Callable[..., int], *arguments: Any) -> CardImage:
    hex_out = ctypes.create_string_buffer(_CARD_HEX_SIZE)
    result = function(int(encoder), *arguments, hex_out)
    image = CardImage(hex_out.value.decode("ascii"))
    if result != 0:
        raise device_error(result, EncoderKind.of(encoder), image if image.hex else None)
    return image


def _header(encoder: EncoderKind, site: int, seq: int, card_no: int) -> "tuple[int, int, int, int]":
    """encoderKind, siteCode, cardSeq, cardNo: what every builder but the erase card starts with."""
    return (check.encoder(encoder), check.site(site), check.integer("the card sequence", seq, 0, 15),
            check.byte("the card number", card_no))


def _flag(flag: int) -> int:
    return check.integer("the card flag", flag, 0, 1)


def _doors(doors: int) -> int:
    return check.integer("the doors nibble", doors, 0, 15)


def _when(what: str, value: DateTime) -> bytes:
    return check.date_time_text(what, value)


# ---- Guest and check-out cards (kind codes 6 and 7) ----------------------


def _guest(name: str, encoder: EncoderKind, site: int, seq: int, card_no: int, begin: DateTime, end: DateTime,
           lock_no: str, flag: int, doors: int) -> CardImage:
    header = _header(encoder, site, seq, card_no)
    arguments = (_flag(flag), _doors(doors), _when("the begin time", begin), _when("the end time", end),
                 check.lock_text(lock_no))
    return _build(header[0], getattr(_native.kelbra(), name), *header[1:], *arguments)


def guest_card(encoder: EncoderKind, *, site: int, seq: int, card_no: int, begin: DateTime, end: DateTime,
               lock_no: str, flag: int = 0, doors: int = 0) -> CardImage:
    """GuestCard."""
    return _guest("GuestCard", encoder, site, seq, card_no, begin, end, lock_no, flag, doors)


def guest_card1(encoder: EncoderKind, *, site: int, seq: int, card_no: int, begin: DateTime, end: DateTime,
                lock_no: str, flag: int = 0, doors: int = 0) -> CardImage:
    """GuestCard1: as guest_card, with 0x40 added to image byte 2."""
    return _guest("GuestCard1", encoder, site, seq, card_no, begin, end, lock_no, flag, doors)


def guest_card2(encoder: EncoderKind, *, site: int, seq: int, card_no: int, begin: DateTime, end: DateTime,
                lock_no: str, flag: int = 0, doors: int = 0) -> CardImage:
    """GuestCard2: as guest_card, with bit 7 of image byte 6 clear."""
    return _guest("GuestCard2", encoder, site, seq, card_no, begin, end, lock_no, flag, doors)


def check_out_card(encoder: EncoderKind, *, site: int, seq: int, card_no: int, issued: DateTime) -> CardImage:
    """CheckOutCard."""
    header = _header(encoder, site, seq, card_no)
    return _build(header[0], _native.kelbra().CheckOutCard, *header[1:], _when("the issue time", issued))


# ---- Staff cards (kind codes 8, A, B, C, D) -------------------------------


def _staff(name: str, encoder: EncoderKind, site: int, seq: int, card_no: int, flag: int, doors: int, byte4: int,
           begin: DateTime, time_of_day: TimeOfDay, end: DateTime, *kind_arguments: Any) -> CardImage:
    header = _header(encoder, site, seq, card_no)
    arguments = (_flag(flag), _doors(doors),
                 check.integer("byte 4", byte4, 0, 127, " (bit 7 of image byte 4 is the card flag)"),
                 _when("the begin time", begin), check.time_of_day_text("the time of day", time_of_day),
                 _when("the end time", end))
    return _build(header[0], getattr(_native.kelbra(), name), *header[1:], *arguments, *kind_arguments)


def group_card(encoder: EncoderKind, *, site: int, seq: int, card_no: int, begin: DateTime, time_of_day: TimeOfDay,
               end: DateTime, group: int, byte4: int = 0, flag: int = 0, doors: int = 0) -> CardImage:
    """GroupCard."""
    return _staff("GroupCard", encoder, site, seq, card_no, flag, doors, byte4, begin, time_of_day, end,
                  check.byte("the group", group))


def emergency_card(encoder: EncoderKind, *, site: int, seq: int, card_no: int, begin: DateTime,
                   time_of_day: TimeOfDay, end: DateTime, byte4: int = 0, flag: int = 0, doors: int = 0) -> CardImage:
    """EmergencyCard."""
    return _staff("EmergencyCard", encoder, site, seq, card_no, flag, doors, byte4, begin, time_of_day, end)


def master_card(encoder: EncoderKind, *, site: int, seq: int, card_no: int, begin: DateTime, time_of_day: TimeOfDay,
                end: DateTime, byte4: int = 0, flag: int = 0, doors: int = 0) -> CardImage:
    """MasterCard."""
    return _staff("MasterCard", encoder, site, seq, card_no, flag, doors, byte4, begin, time_of_day, end)


def building_card(encoder: EncoderKind, *, site: int, seq: int, card_no: int, begin: DateTime,
                  time_of_day: TimeOfDay, end: DateTime, building: str, byte4: int = 0, flag: int = 0,
                  doors: int = 0) -> CardImage:
    """BuildingCard; building is two digits, 00 to 15."""
    return _staff("BuildingCard", encoder, site, seq, card_no, flag, doors, byte4, begin, time_of_day, end,
                  check.digit_fields("the building", building, (15,), "two digits, 00 to 15"))


def floor_card(encoder: EncoderKind, *, site: int, seq: int, card_no: int, begin: DateTime, time_of_day: TimeOfDay,
               end: DateTime, building_floor: str, byte4: int = 0, flag: int = 0, doors: int = 0) -> CardImage:
    """FloorCard; building_floor is four digits BBFF, building 00 to 15."""
    return _staff("FloorCard", encoder, site, seq, card_no, flag, doors, byte4, begin, time_of_day, end,
                  check.digit_fields("the building and floor", building_floor, (15, 99),
                                     "four digits BBFF, building 00 to 15, floor 00 to 99"))


# ---- Setting and control cards --------------------------------------------


def record_card(encoder: EncoderKind, *, site: int, seq: int, card_no: int, record: int,
                issued: DateTime) -> CardImage:
    """RecordCard."""
    header = _header(encoder, site, seq, card_no)
    return _build(header[0], _native.kelbra().RecordCard, *header[1:], check.byte("the record byte", record),
                  _when("the issue time", issued))


def room_set_card(encoder: EncoderKind, *, site: int, seq: int, card_no: int, issued: DateTime, lock_no: str,
                  doors: int = 0) -> CardImage:
    """RoomSetCard."""
    header = _header(encoder, site, seq, card_no)
    return _build(header[0], _native.kelbra().RoomSetCard, *header[1:], _doors(doors),
                  _when("the issue time", issued), check.lock_text(lock_no))


def time_set_card(encoder: EncoderKind, *, site: int, seq: int, card_no: int, week_day: int,
                  issued: DateTime) -> CardImage:
    """TimeSetCard."""
    header = _header(encoder, site, seq, card_no)
    return _build(header[0], _native.kelbra().TimeSetCard, *header[1:],
                  check.integer("the week day", week_day, 0, 7, " (the card keeps it in 3 bits)"),
                  _when("the issue time", issued))


def limit_card(encoder: EncoderKind, *, site: int, seq: int, card_no: int, issued: DateTime,
               limit: bytes) -> CardImage:
    """LimitCard; limit is 4 raw bytes, copied as they are."""
    header = _header(encoder, site, seq, card_no)
    raw = check.length("the limit", limit, 4, 4)
    return _build(header[0], _native.kelbra().LimitCard, *header[1:], _when("the issue time", issued),
                  ctypes.create_string_buffer(raw, 4))


def group_set_card(encoder: EncoderKind, *, site: int, seq: int, card_no: int, issued: DateTime, byte6: int,
                   byte7: int) -> CardImage:
    """GroupSetCard."""
    header = _header(encoder, site, seq, card_no)
    return _build(header[0], _native.kelbra().GroupSetCard, *header[1:], _when("the issue time", issued),
                  check.byte("byte 6", byte6), check.byte("byte 7", byte7))


def reset_card(encoder: EncoderKind, *, site: int, seq: int, card_no: int, issued: DateTime, byte6: int = 0,
               byte7: int = 0) -> CardImage:
    """ResetCard."""
    header = _header(encoder, site, seq, card_no)
    return _build(header[0], _native.kelbra().ResetCard, *header[1:], check.byte("byte 6", byte6),
                  check.byte("byte 7", byte7), _when("the issue time", issued))


def close_card(encoder: EncoderKind, *, site: int, seq: int, card_no: int, issued: DateTime) -> CardImage:
    """CloseCard."""
    header = _header(encoder, site, seq, card_no)
    return _build(header[0], _native.kelbra().CloseCard, *header[1:], _when("the issue time", issued))


def erase_card(encoder: EncoderKind, *, site: int) -> CardImage:
    """CardErase."""
    return _build(check.encoder(encoder), _native.kelbra().CardErase, check.site(site))


def write_card(encoder: EncoderKind, payload: bytes) -> None:
    """WriteCard: sends the 32 payload bytes (image and filler) as they are."""
    raw = check.length("the write payload", payload, 32, 32)
    result = _native.kelbra().WriteCard(check.encoder(encoder), ctypes.create_string_buffer(raw, 32))
    if result != 0:
        raise device_error(result, EncoderKind.of(encoder))
