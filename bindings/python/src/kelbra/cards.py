"""The card builders: each composes a card image, writes it to the card on the
encoder and returns the image. The arguments keep the library's meaning and
bit widths (kelbra.h); only the texts may also be given as datetime values."""

from __future__ import annotations

import ctypes
from typing import Any, Callable

from . import _native
from .errors import device_error
from .values import CardImage, DateTime, EncoderKind, TimeOfDay, date_time_text, time_of_day_text

_CARD_HEX_SIZE = 41


def _build(encoder: EncoderKind, function: Callable[..., int], *arguments: Any) -> CardImage:
    hex_out = ctypes.create_string_buffer(_CARD_HEX_SIZE)
    result = function(int(encoder), *arguments, hex_out)
    image = CardImage(hex_out.value.decode("ascii"))
    if result != 0:
        raise device_error(result, EncoderKind.of(encoder), image if image.hex else None)
    return image


def _lock(lock_no: str) -> bytes:
    return lock_no.encode("ascii")


# ---- Guest and check-out cards (kind codes 6 and 7) ----------------------


def _guest(name: str, encoder: EncoderKind, site: int, seq: int, card_no: int, begin: DateTime, end: DateTime,
           lock_no: str, flag: int, doors: int) -> CardImage:
    function = getattr(_native.kelbra(), name)
    return _build(encoder, function, site, seq, card_no, flag, doors, date_time_text(begin), date_time_text(end),
                  _lock(lock_no))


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
    return _build(encoder, _native.kelbra().CheckOutCard, site, seq, card_no, date_time_text(issued))


# ---- Staff cards (kind codes 8, A, B, C, D) -------------------------------


def _staff(name: str, encoder: EncoderKind, site: int, seq: int, card_no: int, flag: int, doors: int, byte4: int,
           begin: DateTime, time_of_day: TimeOfDay, end: DateTime, *kind_arguments: Any) -> CardImage:
    function = getattr(_native.kelbra(), name)
    return _build(encoder, function, site, seq, card_no, flag, doors, byte4, date_time_text(begin),
                  time_of_day_text(time_of_day), date_time_text(end), *kind_arguments)


def group_card(encoder: EncoderKind, *, site: int, seq: int, card_no: int, begin: DateTime, time_of_day: TimeOfDay,
               end: DateTime, group: int, byte4: int = 0, flag: int = 0, doors: int = 0) -> CardImage:
    """GroupCard."""
    return _staff("GroupCard", encoder, site, seq, card_no, flag, doors, byte4, begin, time_of_day, end, group)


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
    """BuildingCard; building is two digits."""
    return _staff("BuildingCard", encoder, site, seq, card_no, flag, doors, byte4, begin, time_of_day, end,
                  building.encode("ascii"))


def floor_card(encoder: EncoderKind, *, site: int, seq: int, card_no: int, begin: DateTime, time_of_day: TimeOfDay,
               end: DateTime, building_floor: str, byte4: int = 0, flag: int = 0, doors: int = 0) -> CardImage:
    """FloorCard; building_floor is four digits BBFF."""
    return _staff("FloorCard", encoder, site, seq, card_no, flag, doors, byte4, begin, time_of_day, end,
                  building_floor.encode("ascii"))


# ---- Setting and control cards --------------------------------------------


def record_card(encoder: EncoderKind, *, site: int, seq: int, card_no: int, record: int,
                issued: DateTime) -> CardImage:
    """RecordCard."""
    return _build(encoder, _native.kelbra().RecordCard, site, seq, card_no, record, date_time_text(issued))


def room_set_card(encoder: EncoderKind, *, site: int, seq: int, card_no: int, issued: DateTime, lock_no: str,
                  doors: int = 0) -> CardImage:
    """RoomSetCard."""
    return _build(encoder, _native.kelbra().RoomSetCard, site, seq, card_no, doors, date_time_text(issued),
                  _lock(lock_no))


def time_set_card(encoder: EncoderKind, *, site: int, seq: int, card_no: int, week_day: int,
                  issued: DateTime) -> CardImage:
    """TimeSetCard."""
    return _build(encoder, _native.kelbra().TimeSetCard, site, seq, card_no, week_day, date_time_text(issued))


def limit_card(encoder: EncoderKind, *, site: int, seq: int, card_no: int, issued: DateTime,
               limit: bytes) -> CardImage:
    """LimitCard; limit is 4 raw bytes, copied as they are."""
    if len(limit) != 4:
        raise ValueError(f"limit holds 4 bytes, not {len(limit)}")
    return _build(encoder, _native.kelbra().LimitCard, site, seq, card_no, date_time_text(issued),
                  ctypes.create_string_buffer(bytes(limit), 4))


def group_set_card(encoder: EncoderKind, *, site: int, seq: int, card_no: int, issued: DateTime, byte6: int,
                   byte7: int) -> CardImage:
    """GroupSetCard."""
    return _build(encoder, _native.kelbra().GroupSetCard, site, seq, card_no, date_time_text(issued), byte6, byte7)


def reset_card(encoder: EncoderKind, *, site: int, seq: int, card_no: int, issued: DateTime, byte6: int = 0,
               byte7: int = 0) -> CardImage:
    """ResetCard."""
    return _build(encoder, _native.kelbra().ResetCard, site, seq, card_no, byte6, byte7, date_time_text(issued))


def close_card(encoder: EncoderKind, *, site: int, seq: int, card_no: int, issued: DateTime) -> CardImage:
    """CloseCard."""
    return _build(encoder, _native.kelbra().CloseCard, site, seq, card_no, date_time_text(issued))


def erase_card(encoder: EncoderKind, *, site: int) -> CardImage:
    """CardErase."""
    return _build(encoder, _native.kelbra().CardErase, site)


def write_card(encoder: EncoderKind, payload: bytes) -> None:
    """WriteCard: sends the 32 payload bytes (image and filler) as they are."""
    if len(payload) != 32:
        raise ValueError(f"the write payload holds 32 bytes, not {len(payload)}")
    result = _native.kelbra().WriteCard(int(encoder), ctypes.create_string_buffer(bytes(payload), 32))
    if result != 0:
        raise device_error(result, EncoderKind.of(encoder))
