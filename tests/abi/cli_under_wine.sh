#!/bin/sh
# kelbra.exe as cmake --install ships it, with only the emulated drivers
# beside it, under Wine: its version, an emulator reset, a guest card issued
# on the d12c encoder and read back, and a refused argument that leaves the
# card alone. Each run gets a fresh Wine prefix, so the card survives from one
# run to the next only in KELBRA_EMULATOR_DIR.
#
# usage: cli_under_wine.sh RUNNER CMAKE BUILD_DIR VERSION
# Exit status: 0 passed, 1 failed, 77 when the runner has no Wine.
set -u
if [ $# -ne 4 ]; then
  echo "usage: $0 RUNNER CMAKE BUILD_DIR VERSION" >&2
  exit 2
fi
runner=$1 cmake=$2 build=$3 version=$4

work=$(mktemp -d "${TMPDIR:-/tmp}/kelbra-cli-wine.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
for component in tool emulator; do
  "$cmake" --install "$build" --prefix "$work/prefix" --component $component >/dev/null || exit 1
done
kelbra=$work/prefix/bin/kelbra.exe

# Wine hands the Unix environment to the program; its Z: drive is /.
mkdir "$work/state"
KELBRA_EMULATOR_DIR="Z:$(printf '%s' "$work/state" | tr / '\\')"
export KELBRA_EMULATOR_DIR

passed=0 failed=0
pass() { echo "ok - $1"; passed=$((passed + 1)); }
fail() { echo "FAIL - $1"; failed=$((failed + 1)); }

# run NAME STATUS ARG...: runs kelbra.exe, expects exit status STATUS, and
# leaves its standard output and error (without the CRs of Windows) in $out
# and $err.
run() {
  name=$1 want=$2
  shift 2
  "$runner" "$kelbra" "$@" >"$work/stdout" 2>"$work/stderr"
  status=$?
  out=$(tr -d '\r' <"$work/stdout")
  err=$(tr -d '\r' <"$work/stderr")
  if [ "$status" -eq 77 ]; then
    echo "SKIPPED: $err"
    exit 77
  fi
  if [ "$status" -eq "$want" ]; then
    pass "$name: exit status $want"
  else
    fail "$name: exit status $status, expected $want"
    printf '%s\n' "$err" | sed 's/^/  stderr: /'
  fi
}

# holds NAME TEXT [OUTPUT]: OUTPUT (else $out) has a line that contains TEXT.
holds() {
  text=${3-$out}
  if printf '%s\n' "$text" | grep -qF -- "$2"; then
    pass "$1"
  else
    fail "$1: no line with \"$2\" in"
    printf '%s\n' "$text" | sed 's/^/  | /'
  fi
}

image() { printf '%s\n' "$out" | sed -n 's/^ *Image *\([0-9A-F]*\)$/\1/p'; }

run "version" 0 version
holds "version names the tool's version" "kelbra $version, library "

run "emulator reset" 0 emulator reset
holds "the reset is reported" "now hold a blank card"
if [ -n "$(ls -A "$work/state")" ]; then
  pass "the emulator keeps its state in KELBRA_EMULATOR_DIR"
else
  fail "nothing written to KELBRA_EMULATOR_DIR"
fi

guest="--encoder d12c guest --site 3413624 --card-no 119 --seq 5 --begin 2025-06-15T14:30 --end 2025-06-17T12:00"
# shellcheck disable=SC2086 # word splitting of $guest is meant
run "guest card issued" 0 $guest --lock 0102-0304
holds "the guest card is reported written" "Wrote a guest card to the card on the d12c encoder"
written=$(image)

# shellcheck disable=SC2086
run "lock number 20xxxxxx refused" 2 $guest --lock 2000-0000
holds "the refusal names the option and the value" '--lock "2000-0000" refused' "$err"

run "card read" 0 --encoder d12c read
holds "the card reads as a guest card" "The card on the d12c encoder holds a guest card:"
holds "the lock number reads back" "Lock number    0102-0304"
holds "the site code reads back" "Site code      3413624"
holds "the begin time reads back" "Valid from     2025-06-15 14:30"
holds "the end time reads back" "Valid until    2025-06-17 12:00"
if [ -n "$written" ] && [ "$(image)" = "$written" ]; then
  pass "the card holds the image written, not the refused one"
else
  fail "image written \"$written\", read \"$(image)\""
fi

# The device-traffic trace on Windows: KELBRA_TRACE read by Kelbra's code at
# load, --trace for one command; both time-stamped, both the same exchange.
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
KELBRA_TRACE=$(winpath "$work/env-trace.log") run "read with KELBRA_TRACE" 0 --encoder d12c read
run "read with --trace" 0 --trace="$(winpath "$work/option-trace.log")" --encoder d12c read
for trace in env-trace option-trace; do
  text=$(tr -d '\r' <"$work/$trace.log" 2>/dev/null)
  holds "$trace: the read-card command is traced" "Z W d12c 64  AA 01 E4 4F CC×60" "$text"
  holds "$trace: its answer is traced" "Z R d12c 64  -> 0  AA E4 01 C9 34 16 78" "$text"
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
