#!/bin/sh
# kelbra.exe from the Windows kit (the tree cmake --install makes, which is
# what kelbra-<version>-win32.zip holds), under Wine:
# - on a desk with drivers of its own (the ABI suite's scripted d12.dll and
#   d12c.dll) and no emulator: it starts, says the emulator is not installed
#   when asked for it, and reaches the desk's driver;
# - with the kit's emulator folder copied beside it: its version, an emulator
#   reset, a guest card issued on the d12c encoder and read back, a refused
#   argument that leaves the card alone, the device-traffic trace, and the
#   desk: a configuration, rooms imported, a new key and its duplicate
#   verified, the journal (SQLite built for Windows) showing both;
# - one owner per encoder: a running kelbra serve holds its encoders (named
#   mutexes), a second program is refused with it named, a second service on
#   its state folder does not start;
# - the tool through the service: key, card and read commands sent over the
#   service's named pipe as the Wine user, mapped by local_roles (and refused
#   without a mapping), journalled with that user as the actor; --direct.
# kelbra.exe must not import the emulator's library. Each run gets a fresh
# Wine prefix, so the card survives from one run to the next only in
# KELBRA_EMULATOR_DIR, the journal only where the configuration puts it.
#
# usage: cli_under_wine.sh RUNNER CMAKE BUILD_DIR VERSION OBJDUMP VENDOR_DRIVERS_DIR
# Exit status: 0 passed, 1 failed, 77 when the runner has no Wine.
set -u
if [ $# -ne 6 ]; then
  echo "usage: $0 RUNNER CMAKE BUILD_DIR VERSION OBJDUMP VENDOR_DRIVERS_DIR" >&2
  exit 2
fi
runner=$1 cmake=$2 build=$3 version=$4 objdump=$5 vendor_drivers=$6

work=$(mktemp -d "${TMPDIR:-/tmp}/kelbra-cli-wine.XXXXXX") || exit 1
serve=
# A service still running when the script ends (an early exit) is stopped by its pid.
trap '[ -n "$serve" ] && kill -KILL "$serve" 2>/dev/null; rm -rf "$work"' EXIT
"$cmake" --install "$build" --prefix "$work/kit" >/dev/null || exit 1
# A desk with the vendor's drivers: the kit's bin folder and drivers of its own.
cp -r "$work/kit/bin" "$work/vendor"
cp "$vendor_drivers"/d12.dll "$vendor_drivers"/d12c.dll "$vendor_drivers"/abi_script.dll "$work/vendor/"
# The emulator, as its note says: its three DLLs beside Kelbra.dll and kelbra.exe.
cp -r "$work/kit/bin" "$work/emulated"
cp "$work/kit/emulator/"*.dll "$work/emulated/"

# Wine hands the Unix environment to the program; its Z: drive is /.
mkdir "$work/state"
windows_path() { printf 'Z:%s' "$1" | tr / '\\'; }
KELBRA_EMULATOR_DIR=$(windows_path "$work/state")
export KELBRA_EMULATOR_DIR
# The desk's configuration: the journal beside the state, in a folder of its own.
mkdir "$work/desk"
printf '[hotel]\nsite = 3413624\ncheck_out = "11:00"\n\n[desk]\nencoder = "d12c"\nworkstation = "WINE1"\n\n[journal]\npath = "journal.sqlite"\n' \
  >"$work/desk/kelbra.toml"
printf 'room,lock,floor\n0101,0101-0001,1\n0305,0103-0005,3\n1204,0112-0004,12\n' >"$work/desk/rooms.csv"
KELBRA_CONFIG=$(windows_path "$work/desk/kelbra.toml")
export KELBRA_CONFIG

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

imports=$("$objdump" -p "$work/kit/bin/kelbra.exe" | sed -n 's/.*DLL Name: //p' | tr 'A-Z' 'a-z' | sort | tr '\n' ' ')
if printf '%s' "$imports" | grep -q emulator; then
  fail "kelbra.exe imports the emulator's library: $imports"
else
  pass "kelbra.exe imports no emulator library ($imports)"
fi
for file in README.txt LICENSE.txt emulator/README.txt emulator/d12.dll bin/Kelbra.dll; do
  if [ -f "$work/kit/$file" ]; then pass "the kit holds $file"; else fail "the kit lacks $file"; fi
done
if [ -e "$work/kit/bin/d12.dll" ]; then fail "a stand-in driver lies beside Kelbra.dll"; else pass "bin holds no driver"; fi

kelbra=$work/vendor/kelbra.exe
run "version on the vendor's drivers" 0 version
holds "the tool starts without the emulator" "kelbra $version, library "
run "emulator reset without the emulator" 1 emulator reset
holds "it says the emulator is not installed" "The emulated encoder is not installed here (kelbra_emulator.dll" "$err"
holds "and what to do" "put the files of the kit's emulator folder beside kelbra.exe" "$err"
run "read on the vendor's drivers" 1 --encoder d12c read
holds "the read reaches the vendor's driver" "the d12c driver reported error 78" "$err"

kelbra=$work/emulated/kelbra.exe
run "version" 0 version
holds "version names the tool's version" "kelbra $version, library "

run "emulator reset" 0 emulator reset
holds "the reset is reported" "now hold a blank card"
if [ -n "$(ls -A "$work/state")" ]; then
  pass "the emulator keeps its state in KELBRA_EMULATOR_DIR"
else
  fail "nothing written to KELBRA_EMULATOR_DIR"
fi

# From now to noon two days later: the tool refuses an end already past.
begin=$(date +%FT%H:%M) end=$(date -d '+2 days' +%FT12:00)
guest="--encoder d12c guest --site 3413624 --card-no 119 --seq 5 --begin $begin --end $end"
# shellcheck disable=SC2086 # word splitting of $guest is meant
run "guest card issued" 0 $guest --lock 0102-0304
holds "the guest card is reported written and verified" "Wrote a guest card on the d12c encoder, read back and verified"
written=$(image)

# shellcheck disable=SC2086
run "lock number 20xxxxxx refused" 2 $guest --lock 2000-0000
holds "the refusal names the option and the value" '--lock "2000-0000" refused' "$err"

run "card read" 0 --encoder d12c read
holds "the card reads as a guest card" "The card on the d12c encoder holds a guest card:"
holds "the lock number reads back" "Lock number    0102-0304"
holds "the site code reads back" "Site code      3413624"
holds "the begin time reads back" "Valid from     $(echo "$begin" | tr T ' ')"
holds "the end time reads back" "Valid until    $(echo "$end" | tr T ' ')"
if [ -n "$written" ] && [ "$(image)" = "$written" ]; then
  pass "the card holds the image written, not the refused one"
else
  fail "image written \"$written\", read \"$(image)\""
fi

# The device-traffic trace on Windows: KELBRA_TRACE read by Kelbra's code at
# load, --trace for one command; both time-stamped, both the same exchange.
KELBRA_TRACE=$(windows_path "$work/env-trace.log") run "read with KELBRA_TRACE" 0 --encoder d12c read
run "read with --trace" 0 --trace="$(windows_path "$work/option-trace.log")" --encoder d12c read
for trace in env-trace option-trace; do
  text=$(tr -d '\r' <"$work/$trace.log" 2>/dev/null)
  holds "$trace: the read-card command is traced" "Z W d12c 64  AA 01 E4 4F CC×60" "$text"
  holds "$trace: its answer is traced" "Z R d12c 64  -> 0  AA E4 01 C9 34 16 78" "$text"
done

run "rooms imported" 0 rooms import "$(windows_path "$work/desk/rooms.csv")"
holds "three rooms" "Imported 3 rooms"
run "new key" 0 key new --room 0305 --nights 2
holds "the new key is verified" "New key for room 0305 on the d12c encoder, read back and verified"
holds "the new key ends at check-out" "11:00"
run "duplicate key" 0 key duplicate --room 0305
holds "the duplicate is verified" "Duplicate key for room 0305 on the d12c encoder, read back and verified"
run "unknown room refused" 2 key new --room 0999 --nights 1
holds "the refusal names the room" "room 0999 is not in the rooms table" "$err"
run "journal" 0 journal --room 0305 --format csv
holds "the journal holds the new key" ",key-new,0305,guest,done,,cli,,WINE1,d12c,0103-0005,"
holds "the journal holds the duplicate" ",key-duplicate,0305,guest,done,,cli,,WINE1,d12c,0103-0005,"
if [ -f "$work/desk/journal.sqlite" ]; then
  pass "the journal is where the configuration puts it"
else
  fail "no journal.sqlite beside the configuration"
fi
run "config show" 0 config show
holds "the site's origin is the file and its line" "hotel.site = 3413624"
run "bad configuration refused" 2 --config "$(windows_path "$work/desk/rooms.csv")" key new --room 0305 --nights 1
holds "the refusal names the file and line" "rooms.csv:1" "$err"

# One owner per encoder: kelbra serve holds its encoders through the named
# mutexes, a second program on the same Wine (one prefix, one wineserver, as
# one Windows machine) is refused with the holder named, exit 3; a second
# service on the state folder does not start; once the service has stopped
# the encoder is free.
WINEPREFIX="$work/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
wine wineboot.exe --init >/dev/null 2>&1 || true
each_run=$runner
runner=wine
owner_state=$(windows_path "$work/serve-state")
# The service started last ($serve): its wait for "ready" in serve.log, and its stop.
wait_until_ready() {
  for _ in $(seq 600); do
    grep -q "ready" "$work/serve.log" 2>/dev/null && break
    kill -0 "$serve" 2>/dev/null || break
    sleep 0.1
  done
}
stop_service() {
  kill -INT "$serve" 2>/dev/null
  for _ in $(seq 300); do kill -0 "$serve" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$serve" 2>/dev/null
  wait "$serve" 2>/dev/null
  serve=  # reaped: its pid may be another process's now
}
wine "$kelbra" serve --port 0 --state-dir "$owner_state" >/dev/null 2>"$work/serve.log" &
serve=$!
wait_until_ready
if grep -q "ready" "$work/serve.log"; then
  pass "kelbra serve runs under Wine, holding its encoders"
else
  fail "kelbra serve did not start"
  sed 's/^/  serve: /' "$work/serve.log"
fi
run "a read while the service holds the encoder" 3 --encoder d12c read
holds "the holder is named" "The D12C encoder (emulated) is in use by kelbra serve, pid " "$err"
run "a second service on its state folder" 3 serve --port 0 --state-dir "$owner_state"
holds "it names the service that runs" "is in use by kelbra serve, pid " "$err"
holds "and says one service runs per state folder" "one key service runs per state folder" "$err"
stop_service
run "a read once the service has stopped" 0 --encoder d12c read
holds "the encoder is free again" "The card on the d12c encoder holds"

# The tool through the service: the service's named pipe, found through the
# configuration both read; the user Wine runs as named by the pipe and
# mapped by [service] local_roles; a user without a mapping refused naming
# the setting; --direct refused with the way through the service named.
me=$(id -un)
mkdir "$work/through"
cp "$work/desk/rooms.csv" "$work/through/"
# through ROLES: the configuration of a service with those local_roles.
through() {
  printf '[hotel]\nsite = 3413624\ncheck_out = "11:00"\n\n[desk]\nencoder = "d12c"\nworkstation = "WINE1"\n\n[journal]\npath = "journal.sqlite"\n\n[service]\nstate_dir = "state"\nlocal_roles = { %s }\n' \
    "$1" >"$work/through/kelbra.toml"
}
start_service() {
  : >"$work/serve.log"
  wine "$kelbra" serve --port 0 >/dev/null 2>"$work/serve.log" &
  serve=$!
  wait_until_ready
  holds "$1: the service serves on its named pipe" 'listening on the named pipe \\.\pipe\kelbra-' "$(cat "$work/serve.log")"
}
KELBRA_CONFIG=$(windows_path "$work/through/kelbra.toml")
through '"user:somebody-else" = "manager"'
run "rooms for the service" 0 rooms import "$(windows_path "$work/through/rooms.csv")"
run "emulator reset" 0 emulator reset
start_service "unmapped"
run "a key for a user local_roles does not name" 2 key new --room 0305 --nights 1
holds "the refusal names the user and the setting" "the user $me of this computer has no role in [service] local_roles" "$err"
stop_service
through "\"user:$me\" = \"clerk\""
start_service "mapped"
run "a key through the service" 0 key new --room 0305 --nights 1
holds "its words are the direct path's" "New key for room 0305 on the d12c encoder, read back and verified"
run "a card kind through the service" 0 guest --lock 0102-0304 --nights 1
run "a read through the service" 0 read
holds "the read shows the card written" "Lock number    0102-0304"
run "a manager's card for a clerk" 2 master --nights 1
holds "the refusal names the user and their role" "this needs the manager role; the user $me is a clerk" "$err"
run "--direct while the service holds the encoder" 3 --direct read
holds "it says how to go through the service" "Leave out --direct and give the service's configuration (--config)" "$err"
stop_service
run "the journal after the service" 0 journal --room 0305 --format csv
holds "the key is journalled once, as the user" ",key-new,0305,guest,done,,"
entry=$(printf '%s\n' "$out" | grep -F ",key-new,0305,")
if [ "$(printf '%s\n' "$entry" | grep -c .)" -eq 1 ] && printf '%s' "$entry" | grep -qF ",$me,"; then
  pass "the key's one entry names $me as its actor"
else
  fail "the key's entries: $entry"
fi
run "--direct once the service has stopped" 0 --direct read
holds "the tool drives the encoder itself" "The card on the d12c encoder holds"
KELBRA_CONFIG=$(windows_path "$work/desk/kelbra.toml")

# The wait for a card: off a console, one line once, never the console's
# countdown with its escape sequence; Ctrl-C during the wait (Wine hands
# SIGINT to the program as Ctrl-C) cancels it and nothing is written.
# waiting SECONDS: the desk's configuration with that card_wait_seconds.
waiting() {
  printf '[hotel]\nsite = 3413624\ncheck_out = "11:00"\n\n[desk]\nencoder = "d12c"\nworkstation = "WINE1"\ncard_wait_seconds = %s\n\n[journal]\npath = "journal.sqlite"\n' \
    "$1" >"$work/desk/kelbra.toml"
}
run "the card taken off" 0 emulator remove
waiting 1
run "a key without a card, off a console" 1 key new --room 0305 --nights 1
holds "one line says what is awaited" "kelbra: Place a card on the D12C encoder; waiting up to 1 s" "$err"
holds "then that no card came" "No card placed on the D12C encoder within 1 s" "$err"
if printf '%s' "$err" | grep -q "$(printf '\033')"; then
  fail "the wait wrote an escape sequence off a console"
else
  pass "the wait wrote no escape sequence off a console"
fi
waiting 60
wine "$kelbra" key new --room 0305 --nights 1 >"$work/stdout" 2>"$work/stderr" &
key=$!
for _ in $(seq 300); do
  grep -q "waiting up to 60 s" "$work/stderr" 2>/dev/null && break
  kill -0 "$key" 2>/dev/null || break
  sleep 0.1
done
kill -INT "$key" 2>/dev/null
for _ in $(seq 100); do kill -0 "$key" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$key" 2>/dev/null; then
  fail "Ctrl-C did not end the wait for a card"
  kill -KILL "$key" 2>/dev/null
fi
wait "$key"
status=$?
err=$(tr -d '\r' <"$work/stderr")
if [ "$status" -eq 1 ]; then pass "the cancelled key: exit status 1"; else fail "the cancelled key: exit status $status, expected 1"; fi
holds "Ctrl-C cancels the wait" "The wait for a card was cancelled; nothing was written" "$err"
run "the journal after the cancel" 0 journal --room 0305 --format csv
holds "the cancelled key is journalled as cancelled" ",cancelled," "$out"
wineserver -k -w >/dev/null 2>&1 || true
runner=$each_run

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
