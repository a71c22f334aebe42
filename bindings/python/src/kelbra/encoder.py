"""The encoder port, the encoder commands and the utilities of kelbra.h."""

from __future__ import annotations

import ctypes

from . import _native
from ._calls import answer, check_device
from .values import EncoderKind

_REPORT_HEX_SIZE = 129
_BLOCK_HEX_SIZE = 17
_VERSION_SIZE = 19




def open(encoder: EncoderKind) -> None:  # noqa: A001 - the name of the operation
    """initializeUSB."""
    check_device(encoder, _native.kelbra().initializeUSB(int(encoder)))


def close(encoder: EncoderKind) -> None:
    """CloseUSB (the library holds no handle)."""
    check_device(encoder, _native.kelbra().CloseUSB(int(encoder)))


def direct_write(encoder: EncoderKind, data: bytes) -> None:
    """DirectWriteUSB: 1 to 64 bytes sent as they are."""
    buffer = ctypes.create_string_buffer(data, max(len(data), 1))
    check_device(encoder, _native.kelbra().DirectWriteUSB(int(encoder), len(data), buffer))


def direct_read(encoder: EncoderKind) -> bytes:
    """DirectReadUSB: one 64-byte report."""
    out = ctypes.create_string_buffer(_REPORT_HEX_SIZE)
    check_device(encoder, _native.kelbra().DirectReadUSB(int(encoder), out))
    return bytes.fromhex(out.value.decode("ascii"))


def buzzer(encoder: EncoderKind, beep: int) -> None:
    """Buzzer."""
    check_device(encoder, _native.kelbra().Buzzer(int(encoder), beep))


def set_reader_mode(encoder: EncoderKind, mode1: int, mode2: int) -> None:
    """SetReaderMode."""
    check_device(encoder, _native.kelbra().SetReaderMode(int(encoder), mode1, mode2))


def read_e2(encoder: EncoderKind, address: int) -> bytes:
    """ReadE2: the encoder's 36 answer bytes."""
    return answer(encoder, _native.kelbra().ReadE2, address)


def write_e2(encoder: EncoderKind, address: int, data: bytes) -> None:
    """WriteE2: up to 59 bytes."""
    buffer = ctypes.create_string_buffer(data, max(len(data), 1))
    check_device(encoder, _native.kelbra().WriteE2(int(encoder), address, len(data), buffer))


def read_rid(encoder: EncoderKind) -> bytes:
    """ReadRID: the encoder's 36 answer bytes."""
    return answer(encoder, _native.kelbra().ReadRID)


def read_t5557_id(encoder: EncoderKind) -> bytes:
    """ReadCardID_T5557: the encoder's 36 answer bytes."""
    return answer(encoder, _native.kelbra().ReadCardID_T5557)


def read_block(encoder: EncoderKind, block: int) -> bytes:
    """ReadBlock: the encoder's 36 answer bytes."""
    return answer(encoder, _native.kelbra().ReadBlock, block)


def write_block(encoder: EncoderKind, block: int) -> str:
    """WriteBlock: no device access, a fixed text."""
    out = ctypes.create_string_buffer(_BLOCK_HEX_SIZE)
    check_device(encoder, _native.kelbra().WriteBlock(int(encoder), block, out))
    return out.value.decode("ascii")


def hex_text(data: bytes) -> str:
    """hex_a: upper-case hex text."""
    out = ctypes.create_string_buffer(2 * len(data) + 1)
    if _native.kelbra().hex_a(ctypes.create_string_buffer(data, max(len(data), 1)), out, len(data)) != 1:
        raise ValueError(f"hex_a takes at most 16384 bytes, not {len(data)}")
    return out.value.decode("ascii")


def hex_bytes(text: str) -> bytes:
    """a_hex: hex text of either case back to bytes."""
    out = ctypes.create_string_buffer(len(text) // 2 + 1)
    if _native.kelbra().a_hex(text.encode("ascii"), out, len(text)) != 1:
        raise ValueError(f"not hex text of an even number of digits: {text!r}")
    return out.raw[: len(text) // 2]


def version() -> str:
    """GetDLLVersion."""
    out = ctypes.create_string_buffer(_VERSION_SIZE)
    _native.kelbra().GetDLLVersion(out)
    return out.value.decode("ascii")


def self_test() -> int:
    """kelTest: 2011 when the library answers with the right calling convention."""
    return int(_native.kelbra().kelTest())
