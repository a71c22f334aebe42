"""The encoder port, the encoder commands and the utilities of kelbra.h."""

from __future__ import annotations

import ctypes

from . import _checks as check
from . import _native
from ._calls import answer, check_device
from .values import EncoderKind

_REPORT_HEX_SIZE = 129
_BLOCK_HEX_SIZE = 17
_VERSION_SIZE = 19
_HEX_A_MAX = 16384  # bytes hex_a converts in one call
_A_HEX_MAX = 32766  # characters a_hex converts in one call


def open(encoder: EncoderKind) -> None:  # noqa: A001 - the name of the operation
    """initializeUSB."""
    check_device(encoder, _native.kelbra().initializeUSB(check.encoder(encoder)))


def close(encoder: EncoderKind) -> None:
    """CloseUSB (the library holds no handle)."""
    check_device(encoder, _native.kelbra().CloseUSB(check.encoder(encoder)))


def direct_write(encoder: EncoderKind, data: bytes) -> None:
    """DirectWriteUSB: 1 to 64 bytes sent as they are."""
    raw = check.length("a raw write", data, 1, 64)
    buffer = ctypes.create_string_buffer(raw, len(raw))
    check_device(encoder, _native.kelbra().DirectWriteUSB(check.encoder(encoder), len(raw), buffer))


def direct_read(encoder: EncoderKind) -> bytes:
    """DirectReadUSB: one 64-byte report."""
    out = ctypes.create_string_buffer(_REPORT_HEX_SIZE)
    check_device(encoder, _native.kelbra().DirectReadUSB(check.encoder(encoder), out))
    return bytes.fromhex(out.value.decode("ascii"))


def buzzer(encoder: EncoderKind, beep: int) -> None:
    """Buzzer."""
    check_device(encoder, _native.kelbra().Buzzer(check.encoder(encoder), check.byte("the beep byte", beep)))


def set_reader_mode(encoder: EncoderKind, mode1: int, mode2: int) -> None:
    """SetReaderMode."""
    check_device(encoder, _native.kelbra().SetReaderMode(check.encoder(encoder), check.byte("mode1", mode1),
                                                         check.byte("mode2", mode2)))


def read_e2(encoder: EncoderKind, address: int) -> bytes:
    """ReadE2: the encoder's 36 answer bytes."""
    return answer(encoder, _native.kelbra().ReadE2, check.byte("the E2 address", address))


def write_e2(encoder: EncoderKind, address: int, data: bytes) -> None:
    """WriteE2: up to 59 bytes, the most one report carries."""
    raw = check.length("an E2 write", data, 0, 59)
    buffer = ctypes.create_string_buffer(raw, max(len(raw), 1))
    check_device(encoder, _native.kelbra().WriteE2(check.encoder(encoder), check.byte("the E2 address", address),
                                                   len(raw), buffer))


def read_rid(encoder: EncoderKind) -> bytes:
    """ReadRID: the encoder's 36 answer bytes."""
    return answer(encoder, _native.kelbra().ReadRID)


def read_t5557_id(encoder: EncoderKind) -> bytes:
    """ReadCardID_T5557: the encoder's 36 answer bytes."""
    return answer(encoder, _native.kelbra().ReadCardID_T5557)


def read_block(encoder: EncoderKind, block: int) -> bytes:
    """ReadBlock: the encoder's 36 answer bytes."""
    return answer(encoder, _native.kelbra().ReadBlock, check.byte("the block number", block))


def write_block(encoder: EncoderKind, block: int) -> str:
    """WriteBlock: no device access, a fixed text."""
    out = ctypes.create_string_buffer(_BLOCK_HEX_SIZE)
    check_device(encoder, _native.kelbra().WriteBlock(check.encoder(encoder), check.byte("the block number", block),
                                                      out))
    return out.value.decode("ascii")


def hex_text(data: bytes) -> str:
    """hex_a: upper-case hex text of 0 to 16384 bytes."""
    raw = check.length("hex_text's bytes", data, 0, _HEX_A_MAX)
    out = ctypes.create_string_buffer(2 * len(raw) + 1)
    if _native.kelbra().hex_a(ctypes.create_string_buffer(raw, max(len(raw), 1)), out, len(raw)) != 1:
        raise check.refused(f"hex_text's bytes hold 0 to {_HEX_A_MAX} bytes, not {len(raw)}")
    return out.value.decode("ascii")


def hex_bytes(text: str) -> bytes:
    """a_hex: hex text of either case (0 to 32766 digits) back to bytes."""
    check.text("the hex text", text)
    if len(text) > _A_HEX_MAX:
        raise check.refused(f"the hex text holds 0 to {_A_HEX_MAX} digits, not {len(text)}")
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
