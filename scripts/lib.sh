# Shared by the project's scripts: installing what is missing, running stages.
set -euo pipefail

KELBRA_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export KELBRA_ROOT

as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

# Debian packages each part of the work needs.
KELBRA_PACKAGES_NATIVE=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libcli11-dev nlohmann-json3-dev
  libsqlite3-dev libtomlplusplus-dev libhowardhinnant-date-dev libmosquitto-dev libssl-dev openssl libboost-dev mosquitto python3 python3-paho-mqtt prometheus-cpp-dev)
KELBRA_PACKAGES_ALL=("${KELBRA_PACKAGES_NATIVE[@]}" libbenchmark-dev clang-19 libclang-rt-19-dev clang-format-19 llvm
  valgrind python3 python3-pytest python3-jsonschema python3-yaml faketime tcl python3-venv python3-pip python3-setuptools-whl
  python3-wheel-whl dpkg-dev file lintian pandoc man-db zsh fish systemd prometheus
  g++-mingw-w64-i686 wine wine32:i386 mono-mcs mono-runtime wixl msitools unicode-cldr-core
  nats-server rabbitmq-server)
# The web desk's browser tests: Debian's chromium (the npm packages never
# download a browser) and a font for legible screenshots.
KELBRA_PACKAGES_WEB=(chromium fonts-dejavu-core)

# Installs the packages that are not there yet; apt-get only when needed.
install_missing() {
  local missing=() pkg
  for pkg in "$@"; do
    if [ "$pkg" = "wine32:i386" ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
      as_root dpkg --add-architecture i386
    fi
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  as_root apt-get update -qq
  # Servers the tests start themselves (a broker, Prometheus, NATS) must not
  # be started by their packages, listening beyond loopback.
  local policy=/usr/sbin/policy-rc.d placed=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | as_root tee "$policy" >/dev/null
    as_root chmod 755 "$policy"
    placed=1
  fi
  local status=0
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || status=$?
  [ "$placed" = 0 ] || as_root rm -f "$policy"
  return "$status"
}

# Node.js and npm for the browser tests. A machine may bring its own Node
# (with npm inside); otherwise Debian's nodejs and npm. playwright-core needs
# Node 18 or later, which Debian 12 has.
node_packages() {
  command -v node >/dev/null || echo nodejs
  command -v npm >/dev/null || echo npm
}
install_node() {
  local packages
  mapfile -t packages < <(node_packages)
  [ ${#packages[@]} -eq 0 ] || install_missing "${packages[@]}"
  local major
  major=$(node -p 'process.versions.node.split(".")[0]')
  if [ "$major" -lt 18 ]; then
    echo "Node.js $(node --version) is too old for the browser tests; 18 or later is needed" >&2
    return 1
  fi
}

# The one rule for what a machine lacks: STAGE cannot run without WHAT, which
# Debian's PACKAGES provide. Under CI (CI=true) the machine must have it, so
# that fails (exit 1); elsewhere the stage is skipped (exit 77).
skip_unless_ci() {
  local stage=$1 what=$2 packages=$3
  if [ "${CI:-}" = "true" ]; then
    echo "$stage: $what is not installed" >&2
    exit 1
  fi
  echo "$stage: SKIPPED, $what is not installed (Debian: $packages)" >&2
  exit 77
}

# How many tests CTest runs at once: one per core, and at least 4. The longest
# suites (the tool's and the service's end to end, FIAS, MQTT, Wine) spend
# most of their time waiting on the emulated encoder's timings and on their
# servers, so on a small machine they would otherwise hold the cores idle.
test_jobs() {
  local cores
  cores=$(nproc)
  echo $((cores < 4 ? 4 : cores))
}

# Extra arguments go to the build, e.g. --target kelbra_tool.
build_native() {
  cd "$KELBRA_ROOT"
  cmake --preset native >/dev/null
  cmake --build --preset native "$@"
}

# Unpacks Debian's source package NAME (the version apt would install) into
# DEST/NAME-VERSION and prints that folder; an unpacked tree is reused. The
# deb-src entry is added beside apt's own (a copy of its deb entries), once.
# BINARY names the binary package whose version is taken when the source
# package's name is no binary package's (howardhinnant-date).
debian_source() {
  local name=$1 dest=$2 binary=${3:-$1} version tree
  version=$(apt-cache policy "$binary" | sed -n 's/^ *Candidate: //p')
  [ -n "$version" ] && [ "$version" != "(none)" ] || { echo "debian_source: apt knows no package $binary" >&2; return 1; }
  tree="$dest/$name-${version%%-*}"
  tree="${tree/[0-9]:/}"
  if [ -f "$tree/.kelbra-unpacked" ]; then echo "$tree"; return 0; fi
  local sources=/etc/apt/sources.list.d/kelbra-deb-src.sources
  if ! apt-get source --download-only --print-uris "$name" >/dev/null 2>&1; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | as_root tee "$sources" >/dev/null
    as_root apt-get update -qq
  fi
  mkdir -p "$dest"
  (cd "$dest" && rm -rf "$tree" && apt-get source -qq --download-only "$name=$version" >/dev/null &&
    dpkg-source -x "${name}_${version#*:}.dsc" "$tree" >/dev/null) || return 1
  touch "$tree/.kelbra-unpacked"
  echo "$tree"
}
