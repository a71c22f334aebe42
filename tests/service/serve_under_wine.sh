#!/bin/sh
# kelbra.exe serve as cmake --install ships it, with the emulator's DLLs beside it,
# under Wine, driven over loopback from Linux by the end-to-end suite's core
# (e2e_test.py --windows).
#
# usage: serve_under_wine.sh CMAKE BUILD_DIR
# Exit status: 0 passed, 1 failed, 77 without Wine (outside CI).
set -u
if [ $# -ne 2 ]; then
  echo "usage: $0 CMAKE BUILD_DIR" >&2
  exit 2
fi
cmake=$1 build=$2
if ! command -v wine >/dev/null 2>&1; then
  if [ "${CI:-}" = "true" ]; then
    echo "serve under Wine: wine is not installed" >&2
    exit 1
  fi
  echo "serve under Wine: SKIPPED, wine is not installed"
  exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/kelbra-serve-wine.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
for component in tool emulator; do
  "$cmake" --install "$build" --prefix "$work/prefix" --component $component >/dev/null || exit 1
done
# The Windows kit keeps the stand-in drivers in emulator\; its note says to put
# them beside kelbra.exe to use them.
cp "$work/prefix/emulator/"*.dll "$work/prefix/bin/" || exit 1
exec python3 "$(dirname "$0")/e2e_test.py" --kelbra "$work/prefix/bin/kelbra.exe" --windows
