#!/bin/sh
# The FIAS suite's core against kelbra.exe serve, as cmake --install ships
# it with the emulator's DLLs, under Wine; the PMS simulator runs on the
# Linux side and talks to it over loopback.
#
# usage: under_wine.sh CMAKE BUILD_DIR [unittest names...]
# Exit status: 0 passed, 1 failed, 77 when Wine or Python is missing (outside CI).
set -u
. "$(dirname "$0")/../wine_kit.sh"
wine_kit fias "$@"
shift 2
python3 "$(dirname "$0")/fias_e2e_test.py" --kelbra "$kit_exe" --windows "$@"
