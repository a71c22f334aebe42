"""Values that cross the C ABI: encoder kinds, card images, card data, records."""

from __future__ import annotations

import datetime
from dataclasses import dataclass
from enum import IntEnum
from typing import Union


class EncoderKind(IntEnum):
    """encoderKind of kelbra.h: 0 is the D12 encoder, any other value the D12C."""

    D12 = 0
    D12C = 1

    @classmethod
    def of(cls, encoder: int) -> "EncoderKind":
        """The encoder the library talks to for an encoderKind: it looks only at the low 8 bits."""
        return cls.D12 if int(encoder) & 0xFF == 0 else cls.D12C


# Dates, times of day: what the card builders take (checked in _checks).
DateTime = Union[str, datetime.datetime]
TimeOfDay = Union[str, datetime.time]


def _spaced(hex_text: str) -> str:
    return " ".join(hex_text[i : i + 2] for i in range(0, len(hex_text), 2))


@dataclass(frozen=True)
class CardImage:
    """The 20-byte card image as the library's upper-case hex text."""

    hex: str

    @property
    def bytes(self) -> bytes:
        return bytes.fromhex(self.hex)

    @property
    def kind_code(self) -> int:
        """The high nibble of byte 9 (6 for a guest card)."""
        return int(self.hex[18], 16)

    def __str__(self) -> str:
        return _spaced(self.hex)


@dataclass(frozen=True)
class CardData:
    """What ReadCard returns: the hex text of the encoder's first 36 answer
    bytes, with the read status in byte 2 and the card image from byte 3 on."""

    text: str

    @property
    def read_status(self) -> int:
        return int(self.text[4:6], 16)

    @property
    def image(self) -> CardImage:
        return CardImage(self.text[6:46])

    def __str__(self) -> str:
        return self.text


@dataclass(frozen=True)
class OpeningTime:
    """The time stamp of one opening record, as GetOpenRecordByDataStr gives it."""

    mark: str  # the record text's first character
    time: "datetime.datetime"  # to the second, the lock's local time


@dataclass(frozen=True)
class OpeningRecord:
    """One downloaded opening record: 37 bytes as 74 hex characters."""

    text: str

    @property
    def sequence(self) -> int:
        return int(self.text[72:74], 16)

    @property
    def bytes(self) -> bytes:
        return bytes.fromhex(self.text)
