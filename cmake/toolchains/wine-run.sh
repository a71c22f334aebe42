#!/usr/bin/env bash
# Runs a 32-bit Windows program under Wine in a private, throw-away prefix.
# Without Wine the program counts as skipped (exit 77), except under CI,
# where a missing Wine is a failure (skip_unless_ci, scripts/lib.sh).
source "$(dirname "$0")/../../scripts/lib.sh"
command -v wine >/dev/null 2>&1 || skip_unless_ci wine-run Wine "wine wine32:i386"

prefix=$(mktemp -d "${TMPDIR:-/tmp}/kelbra-wine.XXXXXX")
export WINEPREFIX="$prefix" WINEDEBUG=-all
# No Mono or Gecko prompt when the prefix is created.
export WINEDLLOVERRIDES="mscoree,mshtml="

# Create the prefix first, so its messages stay out of the program's output.
wine wineboot.exe --init >/dev/null 2>&1 || true
status=0
wine "$@" || status=$?
# The prefix's own wineserver lingers after the program; stop it before
# the prefix goes.
wineserver -k -w >/dev/null 2>&1 || true
rm -rf "$prefix"
exit $status
