#!/usr/bin/env bash
# Builds libmosquitto for the 32-bit Windows build from Debian's source
# package of mosquitto, as a static library (the DLL does not link with
# MinGW's pthreads). TLS is off: no OpenSSL for MinGW here.
#
#   scripts/mosquitto-win32.sh [PREFIX]     default build/deps/mosquitto-win32
#
# Installs include/mosquitto.h and lib/libmosquitto_static.a under PREFIX; a
# finished PREFIX is reused.
source "$(dirname "$0")/lib.sh"
prefix=${1:-$KELBRA_ROOT/build/deps/mosquitto-win32}
if [ -f "$prefix/lib/libmosquitto_static.a" ] && [ -f "$prefix/include/mosquitto.h" ]; then
  echo "$prefix"
  exit 0
fi
install_missing dpkg-dev cmake g++-mingw-w64-i686
work=$KELBRA_ROOT/build/deps/src
tree=$(debian_source mosquitto "$work")

# The same cross toolchain as the win32 preset.
toolchain=$KELBRA_ROOT/cmake/toolchains/mingw-w64-i686.cmake

build=$work/mosquitto-win32-build
rm -rf "$build"
cmake -S "$tree" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DWITH_TLS=OFF -DWITH_CJSON=OFF -DWITH_BROKER=OFF -DWITH_APPS=OFF -DWITH_CLIENTS=OFF -DWITH_PLUGINS=OFF \
  -DDOCUMENTATION=OFF -DWITH_STATIC_LIBRARIES=ON -DWITH_THREADING=ON >"$work/mosquitto-configure.log" 2>&1 ||
  { tail -20 "$work/mosquitto-configure.log" >&2; exit 1; }
# Only the static library: the DLL's link fails on a hard-coded pthreads path.
cmake --build "$build" --target libmosquitto_static >"$work/mosquitto-build.log" 2>&1 ||
  { tail -20 "$work/mosquitto-build.log" >&2; exit 1; }
mkdir -p "$prefix/lib" "$prefix/include"
cp "$(find "$build" -name libmosquitto_static.a | head -1)" "$prefix/lib/"
cp "$tree/include/mosquitto.h" "$tree/include/mqtt_protocol.h" "$prefix/include/"
echo "$prefix"
