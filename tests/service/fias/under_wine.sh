#!/bin/sh
# The FIAS suite's core against kelbra.exe serve, as cmake --install ships
# it with the emulator's DLLs, under Wine; the PMS simulator runs on the
# Linux side and talks to it over loopback.
#
# usage: under_wine.sh CMAKE BUILD_DIR [unittest names...]
# Exit status: 0 passed, 1 failed, 77 when Wine or Python is missing (outside CI).
set -u
if [ $# -lt 2 ]; then
  echo "usage: $0 CMAKE BUILD_DIR [tests...]" >&2
  exit 2
fi
cmake=$1 build=$2
shift 2
for tool in wine python3; do
  if ! command -v $tool >/dev/null 2>&1; then
    [ "${CI:-}" = "true" ] && { echo "fias: $tool is not installed" >&2; exit 1; }
    echo "fias: SKIPPED, $tool is not installed"
    exit 77
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kelbra-fias-wine.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
for component in tool emulator; do
  "$cmake" --install "$build" --prefix "$work/prefix" --component $component >/dev/null || exit 1
done
# The Windows kit keeps the stand-in drivers in emulator\; they go beside kelbra.exe to be used.
cp "$work/prefix/emulator/"*.dll "$work/prefix/bin/" || exit 1
python3 "$(dirname "$0")/fias_e2e_test.py" --kelbra "$work/prefix/bin/kelbra.exe" --windows "$@"
