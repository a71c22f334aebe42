"""The checks every value gets before it crosses the C ABI.

The C functions read 32-bit integers (and of those often only the low bits)
and texts at fixed positions, so a value out of range would be cut or misread
silently: site 2**31 would write site 0, year 1999 would read back as 2031.
Each check refuses such a value with InvalidArgument, a ValueError that names
the accepted range, before anything reaches the library or the encoder; a
value of the wrong type raises TypeError.
"""

from __future__ import annotations

import datetime
import re
from typing import Union

from .errors import INVALID_ARGUMENT, InvalidArgument

INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1
SITE_MAX = 0xFF3FFF
FIRST_YEAR = 2024
LAST_YEAR = 2039

DateTime = Union[str, datetime.datetime]
TimeOfDay = Union[str, datetime.time]


def refused(sentence: str) -> InvalidArgument:
    return InvalidArgument(INVALID_ARGUMENT, f"{sentence[:1].upper()}{sentence[1:]}; nothing was sent to the encoder.")


def integer(what: str, value: object, low: int, high: int, why: str = "") -> int:
    """value itself, when it is an integer from low to high."""
    if isinstance(value, bool):
        value = int(value)
    if not isinstance(value, int):
        raise TypeError(f"{what} is an integer, not {type(value).__name__}")
    if not low <= value <= high:
        raise refused(f"{what} is {low} to {high}{why}, not {value}")
    return value


def byte(what: str, value: object) -> int:
    return integer(what, value, 0, 255)


def encoder(value: object) -> int:
    """Any 32-bit encoderKind: the library reads its low 8 bits."""
    return integer("the encoder kind", value, INT32_MIN, INT32_MAX)


def site(value: object) -> int:
    code = integer("the site code", value, 0, SITE_MAX, " with bits 14 and 15 clear")
    if code & 0xC000:
        raise refused(f"the site code is 0 to {SITE_MAX} with bits 14 and 15 clear (the card does not keep them), "
                      f"not {code}: it would read back as {code & ~0xC000}")
    return code


def length(what: str, data: object, low: int, high: int) -> bytes:
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise TypeError(f"{what} is bytes, not {type(data).__name__}")
    raw = bytes(data)
    if not low <= len(raw) <= high:
        raise refused(f"{what} holds {low} to {high} bytes, not {len(raw)}")
    return raw


def text(what: str, value: object) -> str:
    if not isinstance(value, str):
        raise TypeError(f"{what} is a str, not {type(value).__name__}")
    return value


_COMPACT = re.compile(r"\d{10}")


def date_time_text(what: str, value: DateTime) -> bytes:
    """YYMMDDhhmm for the C functions, from a datetime, an ISO 8601 date-time
    ("2025-06-15T14:30", seconds allowed and dropped as the card keeps
    minutes) or the card's own "2506151430"; the year is 2024 to 2039, the
    years the card's 4-bit year reads back as."""
    if isinstance(value, datetime.datetime):
        when = value
    elif isinstance(value, str):
        try:
            if _COMPACT.fullmatch(value):
                when = datetime.datetime.strptime("20" + value, "%Y%m%d%H%M")
            elif "T" in value or " " in value:  # a date alone has no time to open at
                when = datetime.datetime.fromisoformat(value)
            else:
                raise ValueError(value)
        except ValueError:
            raise refused(f"{what} {value!r} is no date-time: give an ISO 8601 date-time (2025-06-15T14:30), "
                          f"the card's YYMMDDhhmm (2506151430) or a datetime") from None
    else:
        raise TypeError(f"{what} is a datetime or a str, not {type(value).__name__}")
    if when.tzinfo is not None:
        raise refused(f"{what} {value!r} has a time zone: give the lock's local time without one")
    if not FIRST_YEAR <= when.year <= LAST_YEAR:
        raise refused(f"{what} is in the years {FIRST_YEAR} to {LAST_YEAR} (the card keeps the year in 4 bits), "
                      f"not {when.year}")
    return when.strftime("%y%m%d%H%M").encode("ascii")


_TIME_OF_DAY = re.compile(r"(\d\d):?(\d\d)")


def time_of_day_text(what: str, value: TimeOfDay) -> bytes:
    """hhmm for the C functions, from a time, "hh:mm" or "hhmm"; the card keeps
    it in steps of ten minutes."""
    if isinstance(value, datetime.time):
        hour, minute = value.hour, value.minute
    elif isinstance(value, str):
        match = _TIME_OF_DAY.fullmatch(value)
        if not match:
            raise refused(f"{what} {value!r} is no time of day: give hh:mm (08:30), hhmm (0830) or a time")
        hour, minute = int(match.group(1)), int(match.group(2))
    else:
        raise TypeError(f"{what} is a time or a str, not {type(value).__name__}")
    if hour > 23 or minute > 59 or minute % 10:
        raise refused(f"{what} is 00:00 to 23:50 in steps of ten minutes (the card keeps no finer step), "
                      f"not {hour:02}:{minute:02}")
    return f"{hour:02}{minute:02}".encode("ascii")


def lock_text(value: object) -> bytes:
    """Eight digits L1 L2 L3 L4, optionally grouped with '-' or '.'; the card
    keeps only the low 4 bits of L1, so L1 is 00 to 15."""
    digits = text("the lock number", value).replace("-", "").replace(".", "")
    if not re.fullmatch(r"\d{8}", digits):
        raise refused(f"the lock number is eight digits (0102-0304 or 01020304), not {value!r}")
    if int(digits[:2]) > 15:
        raise refused(f"the lock number's first field is 00 to 15 (the card keeps it in 4 bits), not {digits[:2]}")
    return digits.encode("ascii")


def digit_fields(what: str, value: object, maxima: "tuple[int, ...]", form: str) -> bytes:
    """Two-digit fields, each from 00 to its maximum."""
    digits = text(what, value)
    if not re.fullmatch(r"\d" * (2 * len(maxima)), digits):
        raise refused(f"{what} is {form}, not {value!r}")
    for i, top in enumerate(maxima):
        field = int(digits[2 * i: 2 * i + 2])
        if field > top:
            raise refused(f"{what} is {form} with each field in range, and {field:02} is above {top:02}")
    return digits.encode("ascii")


def hex_digits(what: str, value: object, count: int) -> bytes:
    digits = text(what, value)
    if not re.fullmatch(f"[0-9A-Fa-f]{{{count}}}", digits):
        raise refused(f"{what} is {count} hex digits, not {value!r}")
    return digits.encode("ascii")
