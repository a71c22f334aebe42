#!/bin/sh
# Issue a guest card on the D12C encoder, read it back and explain it. It is
# valid until the last minute a card can keep, so this runs as written any day.
set -e
kelbra emulator reset
kelbra --encoder d12c guest --site 3413624 --seq 5 --card-no 119 --lock 0102-0304 \
  --begin 2025-06-15T14:30 --end 2039-12-31T23:59
kelbra --encoder d12c read
