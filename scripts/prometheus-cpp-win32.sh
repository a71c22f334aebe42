#!/usr/bin/env bash
# Builds prometheus-cpp's core (the metrics registry and the text format) for
# the 32-bit Windows build from Debian's source package, as a static library:
# no pull or push parts (the service serves the text itself), no zlib.
#
#   scripts/prometheus-cpp-win32.sh [PREFIX]     default build/deps/prometheus-cpp-win32
#
# Installs include/prometheus/ and lib/libprometheus-cpp-core.a under PREFIX;
# a finished PREFIX is reused.
source "$(dirname "$0")/lib.sh"
prefix=${1:-$KELBRA_ROOT/build/deps/prometheus-cpp-win32}
if [ -f "$prefix/lib/libprometheus-cpp-core.a" ] && [ -f "$prefix/include/prometheus/registry.h" ]; then
  echo "$prefix"
  exit 0
fi
install_missing dpkg-dev cmake g++-mingw-w64-i686
work=$KELBRA_ROOT/build/deps/src
tree=$(debian_source prometheus-cpp "$work" prometheus-cpp-dev)

# The same cross toolchain as the win32 preset.
toolchain=$KELBRA_ROOT/cmake/toolchains/mingw-w64-i686.cmake

build=$work/prometheus-cpp-win32-build
rm -rf "$build"
cmake -S "$tree" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DENABLE_PULL=OFF -DENABLE_PUSH=OFF \
  -DENABLE_COMPRESSION=OFF -DENABLE_TESTING=OFF -DUSE_THIRDPARTY_LIBRARIES=OFF -DGENERATE_PKGCONFIG=OFF \
  >"$work/prometheus-cpp-configure.log" 2>&1 || { tail -20 "$work/prometheus-cpp-configure.log" >&2; exit 1; }
cmake --build "$build" >"$work/prometheus-cpp-build.log" 2>&1 || { tail -20 "$work/prometheus-cpp-build.log" >&2; exit 1; }
cmake --install "$build" >/dev/null
echo "$prefix"
