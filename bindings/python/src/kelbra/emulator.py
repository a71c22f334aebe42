"""Controls of the emulated encoder (kelbra/emulator.h): what lies on it, the
records it holds, its state. The state is one JSON file per encoder kind in
KELBRA_EMULATOR_DIR (else the user's state directory), shared by processes."""

from __future__ import annotations

import ctypes
import json
from pathlib import Path
from typing import Any, Dict, Optional, Union

from . import _checks as check
from . import _native
from .errors import EmulatorError
from .values import CardImage, EncoderKind

IMAGE_SIZE = 20
SERIAL_SIZE = 4
RECORD_SIZE = 37
RID_SIZE = 4
T5557_ID_SIZE = 5


def result_text(result: int) -> str:
    """The emulator's sentence for one of its results, control or driver."""
    return _native.emulator().kelbra_emulator_result_text(result).decode("ascii")


def _check(result: int) -> None:
    if result != 0:
        text = result_text(result)
        raise EmulatorError(result, text[:1].upper() + text[1:] + ".")


def _exact(data: Optional[bytes], size: int, what: str) -> Optional["ctypes.Array[ctypes.c_char]"]:
    if data is None:
        return None
    if len(data) != size:
        raise ValueError(f"{what} holds {size} bytes, not {len(data)}")
    return ctypes.create_string_buffer(bytes(data), size)


def reset(encoder: EncoderKind) -> None:
    """A fresh encoder: a blank card on it, E2 zeroed, no records."""
    _check(_native.emulator().kelbra_emulator_reset(check.encoder(encoder)))


def place_card(encoder: EncoderKind, image: Union[bytes, CardImage, None] = None,
               serial: Optional[bytes] = None) -> None:
    """Puts a card on the encoder: image None is a blank card, serial None
    keeps the serial of the card there."""
    raw = image.bytes if isinstance(image, CardImage) else image
    _check(_native.emulator().kelbra_emulator_place_card(check.encoder(encoder), _exact(raw, IMAGE_SIZE, "a card image"),
                                                          _exact(serial, SERIAL_SIZE, "a serial")))


def remove_card(encoder: EncoderKind) -> None:
    _check(_native.emulator().kelbra_emulator_remove_card(check.encoder(encoder)))


def add_record(encoder: EncoderKind, record: bytes) -> None:
    """Queues a 37-byte opening record; the encoder sets its mark and sequence number."""
    _check(_native.emulator().kelbra_emulator_add_record(check.encoder(encoder), _exact(record, RECORD_SIZE, "a record")))


def set_rid(encoder: EncoderKind, rid: bytes) -> None:
    _check(_native.emulator().kelbra_emulator_set_rid(check.encoder(encoder), _exact(rid, RID_SIZE, "a RID")))


def set_t5557_id(encoder: EncoderKind, card_id: bytes) -> None:
    _check(_native.emulator().kelbra_emulator_set_t5557_id(check.encoder(encoder),
                                                            _exact(card_id, T5557_ID_SIZE, "a T5557 ID")))


_TEXT_TRIES = 100


def _text(call: "ctypes._NamedFuncPointer", encoder: EncoderKind) -> str:
    """A text result. It may grow between asking its size and copying it
    (another program queues records), so it is asked for again until it fits."""
    kind = check.encoder(encoder)
    size = call(kind, None, 0)
    for _ in range(_TEXT_TRIES):
        if size < 1:
            _check(size if size < 0 else -2)
        out = ctypes.create_string_buffer(size)
        needed = call(kind, out, size)
        if needed < 0:
            _check(needed)
        if needed <= size:
            return out.raw[: needed - 1].decode("utf-8", errors="surrogateescape")
        size = needed
    raise EmulatorError(-2, "The emulator's state kept changing while it was read; try again.")


def state(encoder: EncoderKind) -> Dict[str, Any]:
    """The encoder's whole state, as stored in its state file."""
    return json.loads(_text(_native.emulator().kelbra_emulator_state_json, encoder))


def state_path(encoder: EncoderKind) -> Path:
    return Path(_text(_native.emulator().kelbra_emulator_state_path, encoder))
