#!/usr/bin/env bash
# The time zones of the 32-bit Windows build, all from Debian: the date
# library's source (howardhinnant-date, whose tz.cpp Debian ships compiled
# for Linux only) and the IANA database as text (the tzdata source package),
# with CLDR's windowsZones.xml (unicode-cldr-core) that names the IANA zone of
# Windows' own setting. cmake/TimeZones.cmake compiles tz.cpp; the tool reads
# OUTPUT/tzdata, installed beside kelbra.exe.
#
#   scripts/tzdata-win32.sh [OUTPUT]     default build/deps/tzdata-win32
#
# A finished OUTPUT is reused.
source "$(dirname "$0")/lib.sh"
out=${1:-$KELBRA_ROOT/build/deps/tzdata-win32}
if [ -f "$out/date/src/tz.cpp" ] && [ -f "$out/tzdata/windowsZones.xml" ] && [ -f "$out/tzdata/europe" ]; then
  echo "$out"
  exit 0
fi
install_missing dpkg-dev unicode-cldr-core
work=$KELBRA_ROOT/build/deps/src
date_tree=$(debian_source howardhinnant-date "$work" libhowardhinnant-date-dev)
tz_tree=$(debian_source tzdata "$work")

rm -rf "$out"
mkdir -p "$out/date" "$out/tzdata"
cp -r "$date_tree/include" "$date_tree/src" "$out/date/"
# The files tz.cpp reads: the regions, the links, the leap seconds, the
# version. Its reader takes only comments that start a line; the indented
# ones (#STDOFF notes) it would print as unknown lines, so they are left out.
for f in africa antarctica asia australasia backward etcetera europe northamerica southamerica leapseconds \
  version; do
  sed -E '/^[[:space:]]+#/d' "$tz_tree/$f" >"$out/tzdata/$f"
done
cp /usr/share/unicode/cldr/common/supplemental/windowsZones.xml "$out/tzdata/"
echo "$out"
