#!/usr/bin/env bash
# Configures, builds and runs the 32-bit Windows suite (preset win32): the
# table check, the ABI test program and the import-library example under Wine,
# and the MQTT desks under Wine (the hotel among them runs its other services
# natively, so the native tool is built too).
#
# Exit status: 0 passed, 1 failed, 77 skipped. Without the mingw-w64 toolchain
# or Wine the suite is skipped, except under CI (CI=true), where that fails.
source "$(dirname "$0")/../../scripts/lib.sh"
cd "$KELBRA_ROOT"

missing() { skip_unless_ci abi "$1" "g++-mingw-w64-i686 wine wine32:i386"; }

command -v i686-w64-mingw32-g++-posix >/dev/null 2>&1 || missing "the mingw-w64 i686 toolchain"

# SQLite for the desk layer, from Debian's source package.
scripts/sqlite-win32.sh
cmake --preset win32
cmake --build --preset win32
# The hotel under Wine runs its main service and other desks natively.
cmake --preset native >/dev/null
cmake --build --preset native --target kelbra_tool

if ! command -v wine >/dev/null 2>&1; then
  # What needs no Wine still runs; the rest is reported as skipped.
  ctest --preset win32 -j "$(test_jobs)" --label-exclude wine
  missing "Wine"
fi
ctest --preset win32 -j "$(test_jobs)"
