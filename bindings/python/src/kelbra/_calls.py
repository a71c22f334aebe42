"""What every device operation shares: turning a result into an exception,
and reading an answer's hex text back into bytes."""

from __future__ import annotations

import ctypes
from typing import Any, Callable

from . import _checks as check
from .errors import device_error
from .values import EncoderKind

ANSWER_HEX_SIZE = 73  # KELBRA_ANSWER_HEX_SIZE


def check_device(encoder: EncoderKind, result: int) -> None:
    if result != 0:
        raise device_error(result, EncoderKind.of(encoder))


def answer(encoder: EncoderKind, call: Callable[..., int], *arguments: Any) -> bytes:
    """Runs a command whose output is an answer's hex text; returns its 36 bytes."""
    out = ctypes.create_string_buffer(ANSWER_HEX_SIZE)
    check_device(encoder, call(check.encoder(encoder), *arguments, out))
    return bytes.fromhex(out.value.decode("ascii"))
