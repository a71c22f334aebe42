#!/bin/sh
# Checks the export and import tables of Kelbra.dll against the module
# definitions: the DLL exports exactly the names of kelbra.def, each plain;
# it imports from each driver exactly the functions of that driver's .def;
# everything else it imports comes from Windows' own DLLs, so it runs
# without any runtime DLL of the compiler.
#
# usage: check_tables.sh OBJDUMP Kelbra.dll kelbra.def DRIVER.def...
set -u
if [ $# -lt 4 ]; then
  echo "usage: $0 OBJDUMP DLL DEF DRIVER_DEF..." >&2
  exit 2
fi
objdump=$1 dll=$2 kelbra_def=$3
shift 3

passed=0 failed=0
check() { # check NAME EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then
    echo "ok - $1"
    passed=$((passed + 1))
  else
    echo "FAIL - $1"
    printf '  expected: %s\n  actual:   %s\n' "$(echo $2)" "$(echo $3)"
    failed=$((failed + 1))
  fi
}

# The exported names of a .def file, sorted, one a line.
def_exports() { sed -n '/^EXPORTS/,$p' "$1" | sed '1d;s/;.*//' | awk 'NF { print $1 }' | LC_ALL=C sort; }
def_library() { awk '$1 == "LIBRARY" { print $2 }' "$1"; }

headers=$("$objdump" -f "$dll") || exit 1
tables=$("$objdump" -p "$dll") || exit 1

format=$(printf '%s\n' "$headers" | sed -n 's/.*file format //p')
check "PE32 for i386" "pei-i386" "$format"

exports=$(printf '%s\n' "$tables" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p' | LC_ALL=C sort)
check "exports exactly the names of $(basename "$kelbra_def")" "$(def_exports "$kelbra_def")" "$exports"
check "no decorated export name" "" "$(printf '%s\n' "$exports" | grep '@')"

# "DLL function" for every imported function.
imports=$(printf '%s\n' "$tables" | awk '
  /DLL Name:/ { dll = $3; next }
  /^$/ { dll = "" }
  dll != "" && $1 != "vma:" { print dll, $NF }')
imported_dlls=$(printf '%s\n' "$imports" | awk '{ print $1 }' | LC_ALL=C sort -u)

drivers=""
for driver_def in "$@"; do
  driver=$(def_library "$driver_def")
  drivers="$drivers $driver"
  check "imports from $driver exactly the functions of $(basename "$driver_def")" "$(def_exports "$driver_def")" \
    "$(printf '%s\n' "$imports" | awk -v d="$driver" '$1 == d { print $2 }' | LC_ALL=C sort)"
done

# Windows' own DLLs that a statically linked mingw runtime may use.
system_dlls="kernel32.dll msvcrt.dll advapi32.dll user32.dll ntdll.dll"
foreign=$(printf '%s\n' "$imported_dlls" | while read -r name; do
  lower=$(printf '%s' "$name" | tr 'A-Z' 'a-z')
  case " $drivers $system_dlls " in
    *" $name "* | *" $lower "*) ;;
    *) echo "$name" ;;
  esac
done)
check "imports only from the drivers and Windows' own DLLs" "" "$foreign"
check "waits through kernel32 Sleep" "KERNEL32.dll Sleep" "$(printf '%s\n' "$imports" | grep -i '^kernel32.dll Sleep$')"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
