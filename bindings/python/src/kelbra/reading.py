"""Reading a card and decoding it, the opening-record download, card
initialisation and the kind rewrite."""

from __future__ import annotations

import ctypes
import datetime
from typing import List, Union

from . import _checks as check
from . import _native
from ._calls import ANSWER_HEX_SIZE, answer, check_device
from .errors import OK, BadCardData, decoder_error
from .values import CardData, EncoderKind, OpeningRecord, OpeningTime

_RECORDS_SIZE = 18945
_RECORD_CHARS = 74
_RECORD_TIME_SIZE = 14
_REPORTED_HEX_SIZE = 9

CardDataText = Union[str, CardData]


def read_card(encoder: EncoderKind) -> CardData:
    """ReadCard. The read status is not examined: see CardData.read_status."""
    data = ctypes.create_string_buffer(ANSWER_HEX_SIZE)
    check_device(encoder, _native.kelbra().ReadCard(check.encoder(encoder), data))
    return CardData(data.value.decode("ascii"))


def _text(data: CardDataText) -> bytes:
    if not isinstance(data, (str, CardData)):
        raise TypeError(f"a card data string is a str or CardData, not {type(data).__name__}")
    return str(data).encode("ascii")


def _decoded(result: int, out: "ctypes.Array[ctypes.c_char]", size: int) -> str:
    if result != 0:
        raise decoder_error(result)
    return out.raw[:size].decode("ascii")


def card_kind(data: CardDataText) -> str:
    """GetCardTypeByCardDataStr: the kind code as one hex character ("6": guest)."""
    out = ctypes.create_string_buffer(1)
    return _decoded(_native.kelbra().GetCardTypeByCardDataStr(_text(data), out), out, 1)


def guest_lock_no(data: CardDataText) -> str:
    """GetGuestLockNoByCardDataStr: 8 digits."""
    out = ctypes.create_string_buffer(9)
    return _decoded(_native.kelbra().GetGuestLockNoByCardDataStr(0, _text(data), out), out, 8)


def _date_time(text: str, seconds: int = 0) -> datetime.datetime:
    """YYMMDDhhmm (years 2000 to 2099) as a datetime without time zone, as the
    locks keep it: the desk's local time."""
    try:
        minute = datetime.datetime(2000 + int(text[0:2]), int(text[2:4]), int(text[4:6]), int(text[6:8]),
                                   int(text[8:10]))
        # A record keeps seconds in steps of two up to 62: past 59 is the next minute.
        return minute + datetime.timedelta(seconds=seconds)
    except ValueError:
        raise BadCardData(OK, f"The card holds the time {text!r} (YYMMDDhhmm), which is no date and time: it was "
                              "written by another system or is damaged.") from None


def guest_begin(data: CardDataText) -> datetime.datetime:
    """GetGuestSTimeByCardDataStr, as a datetime."""
    out = ctypes.create_string_buffer(11)
    return _date_time(_decoded(_native.kelbra().GetGuestSTimeByCardDataStr(0, _text(data), out), out, 10))


def guest_end(data: CardDataText) -> datetime.datetime:
    """GetGuestETimeByCardDataStr, as a datetime."""
    out = ctypes.create_string_buffer(11)
    return _date_time(_decoded(_native.kelbra().GetGuestETimeByCardDataStr(0, _text(data), out), out, 10))


def read_records(encoder: EncoderKind) -> List[OpeningRecord]:
    """ReadRecord: up to 256 opening records, in the order the encoder sent them.
    Waits 150 ms and 60 ms per report read; on the D12 encoder a missing record
    costs 3 seconds."""
    out = ctypes.create_string_buffer(_RECORDS_SIZE)
    check_device(encoder, _native.kelbra().ReadRecord(check.encoder(encoder), out))
    text = out.value.decode("ascii")
    return [OpeningRecord(text[i : i + _RECORD_CHARS]) for i in range(0, len(text), _RECORD_CHARS)]


def opening_time(record: Union[str, OpeningRecord]) -> OpeningTime:
    """GetOpenRecordByDataStr."""
    text = record.text if isinstance(record, OpeningRecord) else check.text("a record text", record)
    out = ctypes.create_string_buffer(_RECORD_TIME_SIZE)
    decoded = _decoded(_native.kelbra().GetOpenRecordByDataStr(text.encode("ascii"), out), out, 13)
    return OpeningTime(mark=decoded[0], time=_date_time(decoded[1:11], int(decoded[11:13])))


def ini_card(encoder: EncoderKind, card_type: int) -> bytes:
    """IniCard (card_type 0, 1 or 2): the encoder's 36 answer bytes."""
    return answer(encoder, _native.kelbra().IniCard, check.integer("the card type", card_type, 0, 2))


def ini_card1(encoder: EncoderKind, card_type: int, init_hex: str) -> bytes:
    """IniCard1 with 8 hex digits."""
    return answer(encoder, _native.kelbra().IniCard1, check.integer("the card type", card_type, 0, 1),
                  check.hex_digits("the initialisation data", init_hex, 8))


def ini_card2(encoder: EncoderKind, card_type: int, init_hex: str) -> bytes:
    """IniCard2 with 12 hex digits."""
    return answer(encoder, _native.kelbra().IniCard2, check.integer("the card type", card_type, 0, 1),
                  check.hex_digits("the initialisation data", init_hex, 12))


def read_write_card_flag(encoder: EncoderKind, mode: int) -> bytes:
    """ReadWriteCardFlag: mode 3 reads only, 1 rewrites the kind to guest, 0 to
    0xF, any other writes the card back unchanged. Returns the 4 bytes it
    reports. Waits 400 ms in all. mode is 0 to 3."""
    out = ctypes.create_string_buffer(_REPORTED_HEX_SIZE)
    check_device(encoder, _native.kelbra().ReadWriteCardFlag(check.encoder(encoder), out,
                                                             check.integer("the rewrite mode", mode, 0, 3)))
    return bytes.fromhex(out.value.decode("ascii"))
