"""Controls of the emulated encoder (kelbra/emulator.h): what lies on it, the
records it holds, the faults staged on it, its state. The state is one JSON
file per encoder kind in KELBRA_EMULATOR_DIR (else the user's state
directory), shared by processes."""

from __future__ import annotations

import ctypes
import json
from enum import IntFlag
from pathlib import Path
from typing import Any, Dict, Optional, Sequence, Union

from . import _checks as check
from . import _native
from .errors import INVALID_ARGUMENT, EmulatorError, InvalidArgument
from .values import CardImage, EncoderKind

IMAGE_SIZE = 20
SERIAL_SIZE = 4
RECORD_SIZE = 37
RID_SIZE = 4
T5557_ID_SIZE = 5

# A staged transfer fault fired: that driver transfer failed, nothing else changed.
STAGED_FAULT = 1006  # KELBRA_EMULATOR_DRIVER_STAGED_FAULT


class Fault(IntFlag):
    """Faults to stage on the emulated encoder (KELBRA_EMULATOR_FAULT_*)."""

    NONE = 0
    CARD_KEEPS_BYTES = 0x1  # every write is taken but the card keeps its bytes; stays until cleared
    FAIL_NEXT_WRITE = 0x2  # the next driver write fails (STAGED_FAULT), unseen by the encoder; fires once
    FAIL_NEXT_READ = 0x4  # the next driver read of an answer or a record fails and that report is lost; fires once


_ALL_FAULTS = Fault.CARD_KEEPS_BYTES | Fault.FAIL_NEXT_WRITE | Fault.FAIL_NEXT_READ
# The state file's name of each fault.
_FAULT_KEYS = {Fault.CARD_KEEPS_BYTES: "card_keeps_bytes", Fault.FAIL_NEXT_WRITE: "fail_next_write",
               Fault.FAIL_NEXT_READ: "fail_next_read"}


def result_text(result: int) -> str:
    """The emulator's sentence for one of its results, control or driver."""
    return _native.emulator().kelbra_emulator_result_text(result).decode("ascii")


def _check(result: int) -> None:
    if result != 0:
        text = result_text(result)
        raise EmulatorError(result, text[:1].upper() + text[1:] + ".")


def _exact_bytes(data: bytes, size: int, what: str) -> bytes:
    if len(data) != size:
        raise ValueError(f"{what} holds {size} bytes, not {len(data)}")
    return bytes(data)


def _exact(data: Optional[bytes], size: int, what: str) -> Optional["ctypes.Array[ctypes.c_char]"]:
    if data is None:
        return None
    return ctypes.create_string_buffer(_exact_bytes(data, size, what), size)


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


def add_records(encoder: EncoderKind, records: Sequence[bytes]) -> None:
    """Queues 37-byte opening records, oldest first, as one change: all of
    them, or none when the queue cannot take them all (EmulatorError)."""
    raw = b"".join(_exact_bytes(record, RECORD_SIZE, "a record") for record in records)
    count = len(raw) // RECORD_SIZE
    if count == 0:
        return
    _check(_native.emulator().kelbra_emulator_add_records(check.encoder(encoder),
                                                           ctypes.create_string_buffer(raw, len(raw)), count))


def set_rid(encoder: EncoderKind, rid: bytes) -> None:
    _check(_native.emulator().kelbra_emulator_set_rid(check.encoder(encoder), _exact(rid, RID_SIZE, "a RID")))


def set_t5557_id(encoder: EncoderKind, card_id: bytes) -> None:
    _check(_native.emulator().kelbra_emulator_set_t5557_id(check.encoder(encoder),
                                                            _exact(card_id, T5557_ID_SIZE, "a T5557 ID")))


def _faults(value: object) -> int:
    """A set of Fault bits, refused before the call when it holds a bit the
    emulator does not know (the C function would refuse it too, with a bare
    BAD_ARGUMENT)."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"the faults are a kelbra.emulator.Fault or an int, not {type(value).__name__}")
    if value & ~int(_ALL_FAULTS):
        raise InvalidArgument(INVALID_ARGUMENT, f"The faults are Fault bits, 0 to {int(_ALL_FAULTS)} (CARD_KEEPS_BYTES 1, "
                              f"FAIL_NEXT_WRITE 2, FAIL_NEXT_READ 4), not {value}; nothing was staged.")
    return int(value)


def stage_faults(encoder: EncoderKind, faults: Union[Fault, int]) -> None:
    """Replaces the faults staged on the encoder with faults (Fault bits, or
    Fault.NONE to clear them). A transfer fault is cleared once it fires;
    CARD_KEEPS_BYTES stays until cleared. A reset clears them, placing a card
    keeps them."""
    bits = _faults(faults)
    _check(_native.emulator().kelbra_emulator_stage_faults(check.encoder(encoder), bits))


def staged_faults(encoder: EncoderKind) -> Fault:
    """The faults staged on the encoder now (those that have not fired yet)."""
    staged = state(encoder).get("faults", {})
    result = Fault.NONE
    for fault, key in _FAULT_KEYS.items():
        if staged.get(key):
            result |= fault
    return result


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
