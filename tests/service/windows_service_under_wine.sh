#!/bin/sh
# kelbra.exe as a Windows service under Wine's service manager, from the kit
# cmake --install makes (windows_service_test.py says what is tested).
#
# usage: windows_service_under_wine.sh CMAKE BUILD_DIR
# Exit status: 0 passed, 1 failed, 77 without Wine (outside CI).
set -u
. "$(dirname "$0")/wine_kit.sh"
wine_kit "Windows service under Wine" "$@"
python3 "$(dirname "$0")/windows_service_test.py" --kelbra "$kit_exe" --work "$work"
