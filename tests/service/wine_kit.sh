# The Windows kit under Wine, for the tests that run kelbra.exe from it
# (sourced by serve_under_wine.sh, windows_service_under_wine.sh and
# fias/under_wine.sh).
#
# wine_kit NAME CMAKE BUILD_DIR [more]: without wine or python3 the test is skipped
# (exit 77), or fails under CI; else it makes the test's folder $work,
# removed at exit with the Wine server of a prefix $work/wine, installs the
# tool and the emulator from BUILD_DIR into $work/prefix, puts the
# emulator's stand-in drivers beside kelbra.exe (the kit keeps them in
# emulator\, whose note says so) and sets kit_exe to kelbra.exe.
wine_kit() {
  kit_name=$1
  if [ $# -lt 3 ]; then
    echo "usage: $0 CMAKE BUILD_DIR" >&2
    exit 2
  fi
  for kit_tool in wine python3; do
    if ! command -v $kit_tool >/dev/null 2>&1; then
      if [ "${CI:-}" = "true" ]; then
        echo "$kit_name: $kit_tool is not installed" >&2
        exit 1
      fi
      echo "$kit_name: SKIPPED, $kit_tool is not installed"
      exit 77
    fi
  done
  work=$(mktemp -d "${TMPDIR:-/tmp}/kelbra-wine.XXXXXX") || exit 1
  trap wine_kit_cleanup EXIT
  for kit_component in tool emulator; do
    "$2" --install "$3" --prefix "$work/prefix" --component $kit_component >/dev/null ||
      { echo "$kit_name: cmake --install $kit_component failed" >&2; exit 1; }
  done
  cp "$work/prefix/emulator/"*.dll "$work/prefix/bin/" ||
    { echo "$kit_name: the emulator's DLLs could not be put beside kelbra.exe" >&2; exit 1; }
  kit_exe=$work/prefix/bin/kelbra.exe
}

wine_kit_cleanup() {
  # A prefix's own Wine server (and with it any service it runs) goes first.
  if [ -d "$work/wine" ]; then
    WINEPREFIX="$work/wine" timeout 30 wineserver -k -w >/dev/null 2>&1
  fi
  rm -rf "$work"
}
