#!/usr/bin/env bash
# Builds the packages and checks what they hold: the Debian packages from the
# native build (preset native) and the Windows zip from the 32-bit Windows
# build (preset win32), into build/packages/.
#
# Exit status: 0 passed, 1 failed, 77 when the Windows toolchain is missing
# (the Debian packages were still built and checked). Under CI (CI=true) a
# missing toolchain fails.
source "$(dirname "$0")/lib.sh"
root=$KELBRA_ROOT
cd "$root"
out=$root/build/packages
check=(/usr/bin/python3 "$root/tests/packaging/check_packages.py")
rm -rf "$out"

# The CLI is packaged when the build has it.
cli_flag() { [ -e "$1/tools/kelbra/$2" ] && echo --cli || true; }

cmake --preset native >/dev/null
cmake --build --preset native
cpack --config build/native/CPackConfig.cmake -G DEB -B "$out/deb"
"${check[@]}" --deb-dir "$out/deb" $(cli_flag build/native kelbra)
lintian --fail-on error,warning --tag-display-limit 0 "$out"/deb/*.deb

command -v i686-w64-mingw32-g++-posix >/dev/null 2>&1 ||
  skip_unless_ci "packages (the Windows zip)" "the mingw-w64 i686 toolchain" g++-mingw-w64-i686
# SQLite for the desk layer, from Debian's source package.
"$root/scripts/sqlite-win32.sh"
cmake --preset win32 >/dev/null
cmake --build --preset win32
cpack --config build/win32/CPackConfig.cmake -G ZIP -B "$out/zip"
"${check[@]}" --zip "$out"/zip/kelbra-*-win32.zip $(cli_flag build/win32 kelbra.exe)
# The desk's installer (wixl); tested under Wine by abi.msi.
if command -v wixl >/dev/null 2>&1 && [ -e build/win32/tools/kelbra/kelbra.exe ]; then
  cmake --build --preset win32 --target kelbra_msi
  mkdir -p "$out/msi" && cp build/win32/kelbra-*-win32.msi "$out/msi/"
elif [ "${CI:-}" = true ]; then
  echo "packages: wixl is not installed (Debian: wixl)" >&2
  exit 1
fi
