#!/usr/bin/env bash
# Makes a Debian package of an encoder vendor's driver libraries, so that
# libkelbra1 (which depends on kelbra-drivers) installs on a desk without
# the emulator (docs/operations.md, "The vendor's drivers").
#
#   scripts/package-drivers.sh [options] DIR
#
# DIR holds the vendor's libd12.so and libd12c.so, and any library of theirs
# those two need; every *.so* file in DIR goes into the package, in the
# library folder of this architecture. The package Provides and Conflicts
# kelbra-drivers (one set of drivers at a time, as with kelbra-emulator).
#
# Options:
#   --name NAME         package name (kelbra-vendor-drivers)
#   --version VERSION   package version (1.0)
#   --maintainer TEXT   "Name <mail>" of whoever builds it (else $DEBFULLNAME <$DEBEMAIL>)
#   --copyright TEXT    the vendor's copyright line, as its license gives it
#                       ("2024 Acme Locks Ltd."; else this year and "the encoder vendor")
#   --arch ARCH         Debian architecture (this machine's)
#   --usb-id VVVV:PPPP  the encoder's USB vendor:product id, from the vendor's
#                       documentation: adds the udev rule (group kelbra, mode
#                       0660) to the package; may be given more than once
#   --out FOLDER        where the .deb is written (the current folder)
#
# Exit status: 0 the package was written (its path on standard output);
# 2 refused (DIR lacks a driver, a file is not such a driver, a bad option),
# with a sentence saying what to fix.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
name=kelbra-vendor-drivers
version=1.0
maintainer="${DEBEMAIL:+${DEBFULLNAME:-Kelbra drivers} <$DEBEMAIL>}"
arch=""
out="."
copyright=""
usb_ids=()

refuse() {
  echo "package-drivers: $*" >&2
  exit 2
}

while [ $# -gt 0 ]; do
  case "$1" in
    --name) name="${2:-}"; shift 2 ;;
    --version) version="${2:-}"; shift 2 ;;
    --maintainer) maintainer="${2:-}"; shift 2 ;;
    --arch) arch="${2:-}"; shift 2 ;;
    --copyright) copyright="${2:-}"; shift 2 ;;
    --usb-id) usb_ids+=("${2:-}"); shift 2 ;;
    --out) out="${2:-}"; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) refuse "unknown option $1; see $0 --help" ;;
    *) break ;;
  esac
done
[ $# -eq 1 ] || refuse "give the folder of the vendor's driver libraries: $0 [options] DIR"
dir="$1"
[ -d "$dir" ] || refuse "$dir is no folder: give the folder that holds the vendor's libd12.so and libd12c.so"

[[ "$name" =~ ^[a-z0-9][a-z0-9+.-]+$ ]] || refuse "--name \"$name\" is no Debian package name (lower case letters, digits, + - .)"
case "$name" in
  kelbra-emulator | kelbra-drivers) refuse "--name $name is taken: give the vendor's, e.g. kelbra-acme-drivers" ;;
esac
[[ "$maintainer" =~ ^[^\<\>]+\ \<[^\<\>@\ ]+@[^\<\>@\ ]+\>$ ]] ||
  refuse "give who builds the package as --maintainer \"Name <mail>\" (or set DEBFULLNAME and DEBEMAIL)"
[[ "$version" =~ ^[0-9][A-Za-z0-9.+~-]*$ ]] || refuse "--version \"$version\" is no Debian version (it starts with a digit)"
for id in "${usb_ids[@]}"; do
  [[ "$id" =~ ^[0-9a-fA-F]{4}:[0-9a-fA-F]{4}$ ]] ||
    refuse "--usb-id \"$id\" refused: give the vendor and product id as four hex digits each, VVVV:PPPP (lsusb shows them)"
done
command -v dpkg-deb >/dev/null || refuse "dpkg-deb is not installed (Debian: dpkg)"
command -v readelf >/dev/null || refuse "readelf is not installed (Debian: binutils)"
[ -n "$arch" ] || arch="$(dpkg --print-architecture)"
multiarch="$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch 2>/dev/null || true)"
[ -n "$multiarch" ] || refuse "the library folder of architecture $arch is unknown: install dpkg-dev"

# Each driver must be a shared library exporting its three functions
# (src/port/driver_abi.h), or libkelbra.so.1 would not load on this desk.
check_driver() {
  local file="$dir/$1"; shift
  [ -e "$file" ] || refuse "$dir has no $(basename "$file"): the vendor's drivers are libd12.so and libd12c.so (rename theirs if they carry a version, e.g. libd12c.so.2 -> libd12c.so)"
  readelf -h "$file" 2>/dev/null | grep -q 'Type:.*DYN' || refuse "$file is no shared library (readelf says so): take the vendor's Linux driver"
  local symbols missing=()
  symbols="$(readelf --dyn-syms --wide "$file")"
  for f in "$@"; do
    grep -Eq " FUNC +GLOBAL +DEFAULT +[0-9]+ $f(@|$)" <<<"$symbols" || missing+=("$f")
  done
  [ ${#missing[@]} -eq 0 ] || refuse "$file does not export ${missing[*]}: it is not this encoder's driver, or of another version"
}
check_driver libd12.so IniUsb readPortb writePortb
check_driver libd12c.so IniUsbKel readPortKel writePortKel

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
root="$work/root"
lib="$root/usr/lib/$multiarch"
docs="$root/usr/share/doc/$name"
mkdir -p "$lib" "$docs" "$root/DEBIAN"
shopt -s nullglob
for f in "$dir"/*.so "$dir"/*.so.*; do
  base="$(basename "$f")"
  # A link for linking (libfoo.so) is for building programs, not for a desk.
  if [ -L "$f" ] && [[ "$base" == *.so ]] && [ "$base" != libd12.so ] && [ "$base" != libd12c.so ]; then continue; fi
  # Links keep their names; the files are copied as what they point at.
  if [ -L "$f" ] && [ -e "$dir/$(readlink "$f")" ] && [ "$(dirname "$(readlink "$f")")" = . ]; then
    ln -s "$(readlink "$f")" "$lib/$(basename "$f")"
  else
    install -m 0644 "$f" "$lib/$(basename "$f")"
  fi
done

# What the drivers need from the system becomes the package's Depends (the
# Debian package of each library, as installed here); what nothing here
# brings is said, not hidden.
depends=()
package_of() {
  local path="$1" p
  for candidate in "$path" "$(realpath "$path")" "${path#/usr}" "/usr${path}"; do
    p="$(dpkg -S "$candidate" 2>/dev/null | head -n1 | cut -d: -f1)" && [ -n "$p" ] && { echo "$p"; return; }
  done
}
for f in "$lib"/*; do
  [ -L "$f" ] && continue
  for needed in $(readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    [ -e "$lib/$needed" ] && continue
    path="$(ldconfig -p | awk -v lib="$needed" '$1 == lib && !found { print $NF; found = 1 }')"
    package="$( [ -n "$path" ] && package_of "$path" )" || true
    if [ -z "$package" ]; then
      echo "package-drivers: warning: $(basename "$f") needs $needed, which neither $dir nor a package of this machine brings; install it on every desk too" >&2
    elif [[ " ${depends[*]} " != *" $package "* ]]; then
      depends+=("$package")
    fi
  done
done

if [ ${#usb_ids[@]} -gt 0 ]; then
  rules="$root/usr/lib/udev/rules.d"
  mkdir -p "$rules"
  {
    sed -n '/^# The card encoders/,/^# kelbra (the/p' "$here/packaging/udev/60-kelbra-encoder.rules"
    for id in "${usb_ids[@]}"; do
      vendor="${id%%:*}"; product="${id##*:}"
      for subsystem in usb hidraw; do
        echo "SUBSYSTEM==\"$subsystem\", ATTRS{idVendor}==\"${vendor,,}\", ATTRS{idProduct}==\"${product,,}\", GROUP=\"kelbra\", MODE=\"0660\""
      done
    done
  } >"$rules/60-kelbra-encoder.rules"
  chmod 0644 "$rules/60-kelbra-encoder.rules"
fi

cat >"$docs/copyright" <<TEXT
Copyright (c) ${copyright:-$(date -u -d @"${SOURCE_DATE_EPOCH:-$(date +%s)}" +%Y) the encoder vendor}
License: the encoder vendor's license for its drivers.

The encoder drivers in this package are the encoder vendor's, as the
vendor ships them; this package was made from them with Kelbra's
scripts/package-drivers.sh by $maintainer.
TEXT
# The drivers carry the names libkelbra.so.1 loads, without a version, as
# kelbra-emulator's stand-ins do (docs/lintian.md).
mkdir -p "$root/usr/share/lintian/overrides"
cat >"$root/usr/share/lintian/overrides/$name" <<TEXT
$name: package-name-doesnt-match-sonames *
$name: shared-library-lacks-version usr/lib/*/libd12.so libd12.so
$name: shared-library-lacks-version usr/lib/*/libd12c.so libd12c.so
TEXT
chmod 0644 "$root/usr/share/lintian/overrides/$name"
# A versioned library of the vendor's is found by whoever links it.
for f in "$lib"/*; do
  [ -L "$f" ] && continue
  soname="$(readelf -d "$f" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
  if [[ "$soname" =~ ^(.+)\.so\.([0-9]+)$ ]]; then
    echo "${BASH_REMATCH[1]} ${BASH_REMATCH[2]} $name (>= $version)" >>"$root/DEBIAN/shlibs"
  fi
done
printf '%s (%s) unstable; urgency=low\n\n  * The encoder vendor'"'"'s drivers, packaged for Kelbra.\n\n -- %s  %s\n' \
  "$name" "$version" "$maintainer" "$(date -R -d @"${SOURCE_DATE_EPOCH:-$(date +%s)}")" | gzip -9n >"$docs/changelog.gz"
chmod 0644 "$docs/copyright" "$docs/changelog.gz"
# ldconfig by trigger, as libkelbra1 and kelbra-emulator do.
echo "activate-noawait ldconfig" >"$root/DEBIAN/triggers"
size="$(du -sk --exclude=DEBIAN "$root" | cut -f1)"
depends_field=""
for package in "${depends[@]}"; do depends_field+="${depends_field:+, }$package"; done
cat >"$root/DEBIAN/control" <<TEXT
Package: $name
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $size
Section: libs
Priority: optional
Multi-Arch: same
${depends_field:+Depends: $depends_field
}Provides: kelbra-drivers
Conflicts: kelbra-drivers
Replaces: kelbra-emulator
Description: card encoder drivers for Kelbra (the vendor's libd12.so, libd12c.so)
 The D12 and D12C card encoder drivers of the encoder vendor, which
 libkelbra1 loads. They take the place of the emulated encoder of
 kelbra-emulator on a desk with real encoders.
TEXT
mkdir -p "$out"
deb="$out/${name}_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
