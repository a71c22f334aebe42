#!/usr/bin/env bash
# Installs what is missing, builds, then issues a guest card on the emulated
# encoder, reads it back and shows what it holds.
source "$(dirname "$0")/lib.sh"
install_missing "${KELBRA_PACKAGES_NATIVE[@]}"
build_native --target kelbra_tool >/dev/null

kelbra="$KELBRA_ROOT/build/native/tools/kelbra/kelbra"
export KELBRA_EMULATOR_DIR="${KELBRA_EMULATOR_DIR:-$KELBRA_ROOT/build/emulator-state}"

echo "== A fresh emulated encoder with a blank card on it"
"$kelbra" emulator reset
echo
echo "== Issue a guest card for room 0102-0304, from 15 June 2025 14:30 to 17 June 2025 12:00"
"$kelbra" --encoder d12c guest --site 3413624 --card-no 119 --seq 5 --lock 0102-0304 \
  --begin 2025-06-15T14:30 --end 2025-06-17T12:00
echo
echo "== Read the card back and explain it"
"$kelbra" --encoder d12c read
