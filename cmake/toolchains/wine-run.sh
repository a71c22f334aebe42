#!/bin/sh
# Runs a 32-bit Windows program under Wine in a private, throw-away prefix.
# Without Wine the program counts as skipped (exit 77), except under CI,
# where a missing Wine is a failure.
if ! command -v wine >/dev/null 2>&1; then
  if [ "${CI:-}" = "true" ]; then
    echo "wine-run: wine is not installed" >&2
    exit 1
  fi
  echo "wine-run: SKIPPED, wine is not installed" >&2
  exit 77
fi

prefix=$(mktemp -d "${TMPDIR:-/tmp}/kelbra-wine.XXXXXX") || exit 1
export WINEPREFIX="$prefix" WINEDEBUG=-all
# No Mono or Gecko prompt when the prefix is created.
export WINEDLLOVERRIDES="mscoree,mshtml="

# Create the prefix first, so its messages stay out of the program's output.
wine wineboot.exe --init >/dev/null 2>&1
wine "$@"
status=$?
# The prefix's own wineserver lingers after the program; stop it before
# the prefix goes.
wineserver -k -w >/dev/null 2>&1
rm -rf "$prefix"
exit $status
