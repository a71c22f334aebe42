#!/bin/sh
# The Windows installer (target kelbra_msi, built with wixl) under Wine's
# msiexec (msi_test.py says what is tested).
#
# usage: msi_under_wine.sh CMAKE BUILD_DIR VERSION
# Exit status: 0 passed, 1 failed, 77 without Wine or wixl (outside CI).
# KEEP=1 keeps the test's folder (the prefix, the service's log) for a look.
set -u
for tool in wine wixl python3; do
  if ! command -v $tool >/dev/null 2>&1; then
    [ "${CI:-}" = "true" ] && { echo "Windows installer under Wine: $tool is not installed" >&2; exit 1; }
    echo "Windows installer under Wine: SKIPPED, $tool is not installed"
    exit 77
  fi
done
"$1" --build "$2" --target kelbra_msi >/dev/null || { echo "building the installer failed" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/kelbra-msi.XXXXXX") || exit 1
trap 'WINEPREFIX="$work/wine" timeout 30 wineserver -k -w >/dev/null 2>&1; [ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
python3 "$(dirname "$0")/msi_test.py" --msi "$2/kelbra-$3-win32.msi" --work "$work"
