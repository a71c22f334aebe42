#!/usr/bin/env bash
# The keys through the live clock at other moments than today: Debian's
# faketime moves the clock of the suite, the kelbra tool, the key service and
# the broker (tests/time/time_travel_test.py) to a year and five years ahead,
# a leap day, New Year's Eve, the daylight-saving changes of Berlin and New
# York and the cards' last year (tests/time/moments.py works them out).
#
# Each moment is given to faketime as an offset from the real clock, taken
# just before its run: with an absolute moment ("@...") every process that
# starts would begin at it anew, and a tool started a minute into the run
# would be a minute behind the suite that checks it.
source "$(dirname "$0")/lib.sh"
install_missing "${KELBRA_PACKAGES_NATIVE[@]}" python3-pytest faketime
command -v faketime >/dev/null || skip_unless_ci time-travel faketime faketime
build_native --target kelbra_tool >/dev/null
cd "$KELBRA_ROOT"
kelbra="$KELBRA_ROOT/build/native/tools/kelbra/kelbra"

rc=0
while IFS=$'\t' read -r label zone epoch wall; do
  offset=$((epoch - $(date +%s)))
  [ "$zone" = - ] && zone=
  echo "== $label: $wall${zone:+ in $zone}"
  ( [ -z "$zone" ] || export TZ="$zone"
    faketime -f "+${offset}" date '+   the clock reads %Y-%m-%d %H:%M:%S %Z'
    faketime -f "+${offset}" /usr/bin/python3 -m pytest -p no:cacheprovider -rs tests/time --kelbra "$kelbra" ) || rc=1
done < <(/usr/bin/python3 tests/time/moments.py)
exit $rc
