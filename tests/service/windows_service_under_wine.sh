#!/bin/sh
# kelbra.exe as a Windows service under Wine's service manager, in a private
# throw-away prefix: service install, sc start, an HTTP answer on loopback,
# sc stop ending in a clean STOPPED (exit code 0), service uninstall, and
# sc query no longer knowing the service.
#
# usage: windows_service_under_wine.sh CMAKE BUILD_DIR
# Exit status: 0 passed, 1 failed, 77 without Wine (outside CI).
set -u
if [ $# -ne 2 ]; then
  echo "usage: $0 CMAKE BUILD_DIR" >&2
  exit 2
fi
cmake=$1 build=$2
if ! command -v wine >/dev/null 2>&1; then
  if [ "${CI:-}" = "true" ]; then
    echo "Windows service under Wine: wine is not installed" >&2
    exit 1
  fi
  echo "Windows service under Wine: SKIPPED, wine is not installed"
  exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/kelbra-winsvc.XXXXXX") || exit 1
export WINEPREFIX="$work/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
installed=0
cleanup() {
  if [ $installed = 1 ]; then
    timeout 60 wine sc stop kelbra >/dev/null 2>&1
    timeout 60 wine sc delete kelbra >/dev/null 2>&1
  fi
  # The prefix's own wineserver (and with it the service process) goes first.
  timeout 30 wineserver -k -w >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "Windows service under Wine: FAILED: $*" >&2
  exit 1
}

for component in tool emulator; do
  "$cmake" --install "$build" --prefix "$work/prefix" --component $component >/dev/null || fail "cmake --install $component"
done
# The kit keeps the stand-in drivers in emulator\; beside kelbra.exe they are used.
cp "$work/prefix/emulator/"*.dll "$work/prefix/bin/" || fail "copying the emulator's DLLs"
exe="$work/prefix/bin/kelbra.exe"
win() { printf 'Z:%s' "$1" | tr / '\\'; }
# get PORT [TOKEN]: GET /v1/service on loopback; prints the status and the body.
get() {
  python3 - "$@" <<'PY'
import http.client, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=5)
h = {"Authorization": "Bearer " + sys.argv[2]} if len(sys.argv) > 2 else {}
try:
    c.request("GET", "/v1/service", headers=h)
    r = c.getresponse()
    print(r.status, r.read().decode())
except OSError:
    sys.exit(1)
PY
}

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/state"
cat >"$work/kelbra.toml" <<TOML
[hotel]
site = 3413624
[journal]
path = '$(win "$work/desk.db")'
[service]
port = $port
TOML
config=$(win "$work/kelbra.toml") state=$(win "$work/state")

# Wine's server ends a few seconds after the last ordinary program, and takes
# services.exe and the service with it; a persistent server keeps them until
# cleanup's wineserver -k.
mkdir -p "$WINEPREFIX" && wineserver -p || fail "wineserver -p"
timeout 180 wine wineboot.exe --init >/dev/null 2>&1
token=$(timeout 120 wine "$exe" token add wine-service --config "$config" --state-dir "$state" 2>/dev/null | tr -d '\r')
[ -n "$token" ] || fail "kelbra.exe token add printed no token"
timeout 120 wine "$exe" service install --config "$config" --state-dir "$state" || fail "kelbra.exe service install"
installed=1
# Wine 8's service manager refuses to start a service created since it
# started (OpenService: 1060) and knows it after a restart, as after a reboot:
# restart the prefix's server, and the service starts on its own (auto start).
timeout 30 wineserver -k -w >/dev/null 2>&1
wineserver -p || fail "wineserver -p after service install"

# wait_state STATE: up to 60 queries, half a second apart.
wait_state() {
  i=0
  while [ $i -lt 60 ]; do
    query=$(timeout 30 wine sc query kelbra 2>/dev/null | tr -d '\r')
    printf '%s\n' "$query" | grep -q "STATE *: *[0-9] *$1" && return 0
    i=$((i + 1))
    sleep 0.5
  done
  return 1
}
# answers: an authorised GET /v1/service is answered 200 with JSON, one without a token 401.
answers() {
  answer=""
  i=0
  while [ $i -lt 60 ]; do
    answer=$(get "$port" "$token" 2>/dev/null) && break
    answer=""
    i=$((i + 1))
    sleep 0.5
  done
  [ -n "$answer" ] || fail "no HTTP answer on 127.0.0.1:$port/v1/service ($1; $(timeout 30 wine sc query kelbra | tr -d '\r'))"
  [ "${answer%% *}" = 200 ] || fail "GET /v1/service answered $answer ($1)"
  printf '%s' "${answer#* }" | python3 -c 'import json, sys; json.load(sys.stdin)' || fail "GET /v1/service answered no JSON: $answer"
  status=$(get "$port")
  [ "${status%% *}" = 401 ] || fail "GET /v1/service without a token answered $status, not 401"
}
# stops_cleanly: sc stop ends in STOPPED with exit code 0, and the port is closed.
stops_cleanly() {
  timeout 120 wine sc stop kelbra >/dev/null 2>&1 || fail "sc stop kelbra ($1)"
  wait_state STOPPED || fail "kelbra did not stop ($1): $query"
  printf '%s\n' "$query" | grep -q 'WIN32_EXIT_CODE *: *0 ' || fail "kelbra stopped with an error ($1): $query"
  get "$port" >/dev/null 2>&1 && fail "still answering on $port after sc stop ($1)"
  return 0
}

wait_state RUNNING || fail "kelbra did not start with the service manager: $query"
answers "started at boot"
stops_cleanly "started at boot"
timeout 120 wine sc start kelbra >"$work/start.txt" 2>&1 || fail "sc start kelbra: $(tr -d '\r' <"$work/start.txt")"
wait_state RUNNING || fail "kelbra did not run after sc start: $query"
answers "sc start"
stops_cleanly "sc start"

timeout 120 wine "$exe" service uninstall || fail "kelbra.exe service uninstall"
installed=0
if timeout 30 wine sc query kelbra >/dev/null 2>&1; then fail "sc query still knows kelbra after uninstall"; fi
echo "Windows service under Wine: passed (port $port)"
