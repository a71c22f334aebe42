"""Kelbra: card-encoder library for RF hotel door locks, from Python.

ctypes over the C ABI of libkelbra (Kelbra.dll on Windows), so nothing is
compiled on install. The library is looked for at KELBRA_LIBRARY (its path, or
the folder that holds it) when that is set, else in this Python's prefix and
then by the system loader's usual search. The emulator controls use
libkelbra_emulator beside it (or at KELBRA_EMULATOR_LIBRARY).

Every function raises KelbraError (or a subclass) for a non-zero result; the
exception carries the library's result and a sentence that explains it.
"""

from . import emulator
from ._native import LibraryNotFound
from .cards import (
    building_card,
    check_out_card,
    close_card,
    emergency_card,
    erase_card,
    floor_card,
    group_card,
    group_set_card,
    guest_card,
    guest_card1,
    guest_card2,
    limit_card,
    master_card,
    record_card,
    reset_card,
    room_set_card,
    time_set_card,
    write_card,
)
from .encoder import (
    buzzer,
    close,
    direct_read,
    direct_write,
    hex_bytes,
    hex_text,
    open,
    read_block,
    read_e2,
    read_rid,
    read_t5557_id,
    self_test,
    set_reader_mode,
    version,
    write_block,
    write_e2,
)
from .errors import (
    BAD_STATUS,
    CARD_NOT_READ,
    INVALID_ARGUMENT,
    NOT_GUEST_CARD,
    OK,
    TEST_VALUE,
    BadCardData,
    CardNotRead,
    DriverError,
    EmulatorError,
    InvalidArgument,
    KelbraError,
    NotGuestCard,
)
from .reading import (
    card_kind,
    guest_begin,
    guest_end,
    guest_lock_no,
    ini_card,
    ini_card1,
    ini_card2,
    opening_time,
    read_card,
    read_records,
    read_write_card_flag,
)
from .values import CardData, CardImage, EncoderKind, OpeningRecord, OpeningTime

D12 = EncoderKind.D12
D12C = EncoderKind.D12C

__version__ = "1.1.0"
