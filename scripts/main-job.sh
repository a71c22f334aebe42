#!/usr/bin/env bash
# Installs what is missing, builds, then tells the desk story on the emulated
# encoder: a configuration, three rooms imported, a new key for one room, a
# duplicate, the card read back, and the journal that holds all of it.
# Everything it makes stays in build/main-job/ (a fresh one on every run).
source "$(dirname "$0")/lib.sh"
install_missing "${KELBRA_PACKAGES_NATIVE[@]}"
build_native --target kelbra_tool >/dev/null

kelbra="$KELBRA_ROOT/build/native/tools/kelbra/kelbra"
desk="$KELBRA_ROOT/build/main-job"
rm -rf "$desk"
mkdir -p "$desk"
cd "$desk"
export KELBRA_EMULATOR_DIR="$desk/emulator"

cat >kelbra.toml <<'TOML'
# The desk's configuration (kelbra config show prints what is in effect).
[hotel]
site = 3413624
check_in = "14:00"
check_out = "11:00"

[desk]
encoder = "d12c"
workstation = "FRONT1"

[journal]
path = "journal.sqlite"
TOML
export KELBRA_CONFIG="$desk/kelbra.toml"

cat >rooms.csv <<'CSV'
room,lock,building,floor
0101,0101-0001,Main,1
0305,0103-0005,Main,3
1204,0112-0004,Annex,12
CSV

echo "== A fresh emulated encoder with a blank card on it"
"$kelbra" emulator reset
echo
echo "== The configuration in effect, and where each value comes from"
"$kelbra" config show
echo
echo "== Import three rooms"
"$kelbra" rooms import rooms.csv
"$kelbra" rooms list
echo
echo "== A new key for room 0305, two nights: written, read back and compared"
"$kelbra" key new --room 0305 --nights 2 --reference RES-4711
echo
echo "== A duplicate for the second guest: the same lock, begin and end"
"$kelbra" key duplicate --room 0305
echo
echo "== Read the card back and explain it"
"$kelbra" read
echo
echo "== The journal of room 0305"
"$kelbra" journal --room 0305
