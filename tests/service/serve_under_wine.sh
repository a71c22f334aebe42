#!/bin/sh
# kelbra.exe serve as cmake --install ships it, with the emulator's DLLs beside it,
# under Wine, driven over loopback from Linux by the end-to-end suite's core
# (e2e_test.py --windows).
#
# usage: serve_under_wine.sh CMAKE BUILD_DIR
# Exit status: 0 passed, 1 failed, 77 without Wine (outside CI).
set -u
. "$(dirname "$0")/wine_kit.sh"
wine_kit "serve under Wine" "$@"
python3 "$(dirname "$0")/e2e_test.py" --kelbra "$kit_exe" --windows
