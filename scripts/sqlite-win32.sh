#!/usr/bin/env bash
# SQLite for the 32-bit Windows build: Debian's own source package of sqlite3
# (apt-get source, with a deb-src entry added when the machine has none),
# turned into the amalgamation (sqlite3.c, sqlite3.h) by its own build. The
# win32 preset compiles it with i686-w64-mingw32-gcc-posix (cmake/SQLite.cmake).
#
# usage: sqlite-win32.sh [OUTPUT_DIR]   (default build/sqlite-amalgamation)
# apt-get checks the files against the signed Sources index, dpkg-source
# against the .dsc.
# Does nothing when OUTPUT_DIR already holds the amalgamation of the version
# Debian ships.
source "$(dirname "$0")/lib.sh"
out=${1:-$KELBRA_ROOT/build/sqlite-amalgamation}
install_missing dpkg-dev tcl

version=$(dpkg-query -W -f='${Version}' libsqlite3-dev 2>/dev/null || apt-cache policy sqlite3 | sed -n 's/ *Candidate: //p')
if [ -f "$out/sqlite3.c" ] && [ "$(cat "$out/debian-version" 2>/dev/null)" = "$version" ]; then
  exit 0
fi

# apt-get source needs a deb-src entry: the deb entries of debian.sources as deb-src.
if ! grep -rqs '^Types:.*deb-src\|^deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      as_root tee /etc/apt/sources.list.d/kelbra-deb-src.sources >/dev/null
  else
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list | as_root tee /etc/apt/sources.list.d/kelbra-deb-src.list >/dev/null
  fi
  as_root apt-get update -qq
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kelbra-sqlite.XXXXXX")
chmod 755 "$work"  # apt downloads as its own user
trap 'rm -rf "$work"' EXIT
cd "$work"
apt-get source -qq --download-only "sqlite3=$version" >/dev/null
dpkg-source -x ./sqlite3_*.dsc src >/dev/null
cd src
# The amalgamation is generated; nothing of the build machine's is compiled into it.
./configure --disable-tcl >/dev/null
make -s sqlite3.c >/dev/null
mkdir -p "$out"
cp sqlite3.c sqlite3.h "$out/"
printf '%s\n' "$version" >"$out/debian-version"
echo "SQLite $version amalgamation in $out"
