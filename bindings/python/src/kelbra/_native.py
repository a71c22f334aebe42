"""Finds and loads libkelbra (Kelbra.dll) and the emulator library, and declares
the C prototypes of kelbra.h and kelbra/emulator.h once."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
import sysconfig
from pathlib import Path
from typing import Callable, Dict, List, Optional, Sequence, Tuple

_WINDOWS = sys.platform == "win32"

# Every argument of the C ABI is 32 bits wide.
_i32 = ctypes.c_int32
_i16 = ctypes.c_int16
_text = ctypes.c_char_p
_buffer = ctypes.c_void_p  # caller-owned output or raw byte input

LIBRARY_ENV = "KELBRA_LIBRARY"
EMULATOR_LIBRARY_ENV = "KELBRA_EMULATOR_LIBRARY"


class LibraryNotFound(OSError):
    """The library could not be loaded; the message says where it was looked for."""


def _library_names() -> List[str]:
    if _WINDOWS:
        return ["Kelbra.dll"]
    if sys.platform == "darwin":
        return ["libkelbra.1.dylib", "libkelbra.dylib"]
    return ["libkelbra.so.1", "libkelbra.so"]


def _emulator_names() -> List[str]:
    if _WINDOWS:
        return ["kelbra_emulator.dll"]
    if sys.platform == "darwin":
        return ["libkelbra_emulator.dylib"]
    return ["libkelbra_emulator.so.1", "libkelbra_emulator.so"]


def _own_prefix() -> Optional[Path]:
    """The prefix this package was installed into: PREFIX/lib/python3.X/site-packages/kelbra
    (or .../dist-packages, or PREFIX/Lib/site-packages on Windows)."""
    for folder in Path(__file__).resolve().parents:
        if folder.name in ("lib", "Lib", "lib64"):
            return folder.parent
    return None


def _library_folders(prefix: Path) -> List[Path]:
    """Where cmake --install puts the library under a prefix: bin on Windows,
    else lib/<multiarch> (as Debian's packages do) and lib."""
    if _WINDOWS:
        return [prefix / "bin"]
    multiarch = sysconfig.get_config_var("MULTIARCH")
    folders = [prefix / "lib" / multiarch] if multiarch else []
    folders += sorted(p for p in (prefix / "lib").glob("*-linux-gnu*") if p.is_dir() and p not in folders)
    return folders + [prefix / "lib"]


def _candidates(env: str, names: Sequence[str], beside: Optional[Path]) -> List[str]:
    """Where to look, in order: the setting (a file or the folder holding it),
    the folder of an already loaded library, the prefix this package was
    installed into and the interpreter's own, then the system loader's own
    search by name (which finds the Debian package's libkelbra.so.1)."""
    found: List[str] = []
    setting = os.environ.get(env)
    if setting:
        path = Path(setting)
        # An explicit setting is the only place looked at: a typo must not
        # silently load some other copy.
        return [str(path / name) for name in names] if path.is_dir() else [str(path)]
    folders = [beside] if beside else []
    for prefix in [_own_prefix(), Path(sys.prefix)]:
        if prefix is not None:
            folders += [f for f in _library_folders(prefix) if f not in folders]
    for folder in folders:
        found += [str(folder / name) for name in names if (folder / name).exists()]
    found += list(names)
    return found


def _load(candidates: Sequence[str], loader: Callable[[str], ctypes.CDLL], what: str, env: str) -> ctypes.CDLL:
    errors = []
    for candidate in candidates:
        try:
            if _WINDOWS and os.path.dirname(candidate):
                # The drivers Kelbra.dll imports live beside it.
                os.add_dll_directory(os.path.dirname(os.path.abspath(candidate)))
            return loader(candidate)
        except OSError as error:
            errors.append(f"{candidate}: {error}")
    raise LibraryNotFound(f"{what} could not be loaded (set {env} to its path). Tried: " + "; ".join(errors))


# name: (result type, argument types). The kelbra.h prototypes, in its order.
_CARD = [_i32, _i32, _i32, _i32]  # encoderKind, siteCode, cardSeq, cardNo
_STAFF = _CARD + [_i32, _i32, _i32, _text, _text, _text]
_PROTOTYPES: Dict[str, Tuple[type, List[type]]] = {
    "initializeUSB": (_i32, [_i32]),
    "CloseUSB": (_i32, [_i32]),
    "DirectWriteUSB": (_i32, [_i32, _i32, _buffer]),
    "DirectReadUSB": (_i32, [_i32, _buffer]),
    "Buzzer": (_i32, [_i32, _i32]),
    "SetReaderMode": (_i32, [_i32, _i32, _i32]),
    "ReadE2": (_i32, [_i32, _i32, _buffer]),
    "WriteE2": (_i32, [_i32, _i32, _i32, _buffer]),
    "ReadRID": (_i32, [_i32, _buffer]),
    "ReadCardID_T5557": (_i32, [_i32, _buffer]),
    "ReadBlock": (_i32, [_i32, _i32, _buffer]),
    "WriteBlock": (_i32, [_i32, _i32, _buffer]),
    "hex_a": (_i16, [_buffer, _buffer, _i32]),
    "a_hex": (_i16, [_text, _buffer, _i32]),
    "GetDLLVersion": (_i32, [_buffer]),
    "WriteCard": (_i32, [_i32, _buffer]),
    "GuestCard": (_i32, _CARD + [_i32, _i32, _text, _text, _text, _buffer]),
    "GuestCard1": (_i32, _CARD + [_i32, _i32, _text, _text, _text, _buffer]),
    "GuestCard2": (_i32, _CARD + [_i32, _i32, _text, _text, _text, _buffer]),
    "CheckOutCard": (_i32, _CARD + [_text, _buffer]),
    "GroupCard": (_i32, _STAFF + [_i32, _buffer]),
    "EmergencyCard": (_i32, _STAFF + [_buffer]),
    "MasterCard": (_i32, _STAFF + [_buffer]),
    "BuildingCard": (_i32, _STAFF + [_text, _buffer]),
    "FloorCard": (_i32, _STAFF + [_text, _buffer]),
    "RecordCard": (_i32, _CARD + [_i32, _text, _buffer]),
    "RoomSetCard": (_i32, _CARD + [_i32, _text, _text, _buffer]),
    "TimeSetCard": (_i32, _CARD + [_i32, _text, _buffer]),
    "LimitCard": (_i32, _CARD + [_text, _buffer, _buffer]),
    "GroupSetCard": (_i32, _CARD + [_text, _i32, _i32, _buffer]),
    "ResetCard": (_i32, _CARD + [_i32, _i32, _text, _buffer]),
    "CloseCard": (_i32, _CARD + [_text, _buffer]),
    "CardErase": (_i32, [_i32, _i32, _buffer]),
    "ReadCard": (_i32, [_i32, _buffer]),
    "GetCardTypeByCardDataStr": (_i32, [_text, _buffer]),
    "GetGuestLockNoByCardDataStr": (_i32, [_i32, _text, _buffer]),
    "GetGuestSTimeByCardDataStr": (_i32, [_i32, _text, _buffer]),
    "GetGuestETimeByCardDataStr": (_i32, [_i32, _text, _buffer]),
    "ReadRecord": (_i32, [_i32, _buffer]),
    "GetOpenRecordByDataStr": (_i32, [_text, _buffer]),
    "IniCard": (_i32, [_i32, _i32, _buffer]),
    "IniCard1": (_i32, [_i32, _i32, _text, _buffer]),
    "IniCard2": (_i32, [_i32, _i32, _text, _buffer]),
    "ReadWriteCardFlag": (_i32, [_i32, _buffer, _i32]),
}
# Caller-pops even on 32-bit Windows.
_CDECL_PROTOTYPES: Dict[str, Tuple[type, List[type]]] = {"kelTest": (_i32, [])}

_EMULATOR_PROTOTYPES: Dict[str, Tuple[type, List[type]]] = {
    "kelbra_emulator_reset": (_i32, [_i32]),
    "kelbra_emulator_place_card": (_i32, [_i32, _buffer, _buffer]),
    "kelbra_emulator_remove_card": (_i32, [_i32]),
    "kelbra_emulator_add_record": (_i32, [_i32, _buffer]),
    "kelbra_emulator_add_records": (_i32, [_i32, _buffer, _i32]),
    "kelbra_emulator_set_rid": (_i32, [_i32, _buffer]),
    "kelbra_emulator_set_t5557_id": (_i32, [_i32, _buffer]),
    "kelbra_emulator_stage_faults": (_i32, [_i32, _i32]),
    "kelbra_emulator_state_json": (_i32, [_i32, _buffer, _i32]),
    "kelbra_emulator_state_path": (_i32, [_i32, _buffer, _i32]),
    "kelbra_emulator_result_text": (ctypes.c_char_p, [_i32]),
}


class _Functions:
    """The functions of one library, typed, looked up on first use."""

    def __init__(self, libraries: Sequence[Tuple[ctypes.CDLL, Dict[str, Tuple[type, List[type]]]]], path: str):
        self.path = path
        for library, prototypes in libraries:
            for name, (restype, argtypes) in prototypes.items():
                try:
                    function = getattr(library, name)
                except AttributeError:
                    raise LibraryNotFound(f"{path} is of another version: it has no {name}; install the library "
                                          "and its emulator from one build") from None
                function.restype = restype
                function.argtypes = argtypes
                setattr(self, name, function)


_kelbra: Optional[_Functions] = None
_emulator: Optional[_Functions] = None


def kelbra() -> _Functions:
    global _kelbra
    if _kelbra is None:
        stdcall_loader = ctypes.WinDLL if _WINDOWS else ctypes.CDLL  # type: ignore[attr-defined]
        library = _load(_candidates(LIBRARY_ENV, _library_names(), None), stdcall_loader, "libkelbra", LIBRARY_ENV)
        path = getattr(library, "_name")
        cdecl = ctypes.CDLL(path) if _WINDOWS else library
        _kelbra = _Functions([(library, _PROTOTYPES), (cdecl, _CDECL_PROTOTYPES)], path)
    return _kelbra


def emulator() -> _Functions:
    """The emulator's control library. It normally sits beside libkelbra, and
    the stand-in drivers have already loaded it once libkelbra is loaded."""
    global _emulator
    if _emulator is None:
        library_path = Path(kelbra().path)
        beside = library_path.parent if library_path.parent != Path(".") else None
        candidates = _candidates(EMULATOR_LIBRARY_ENV, _emulator_names(), beside)
        library = _load(candidates, ctypes.CDLL, "libkelbra_emulator", EMULATOR_LIBRARY_ENV)
        _emulator = _Functions([(library, _EMULATOR_PROTOTYPES)], getattr(library, "_name"))
    return _emulator
