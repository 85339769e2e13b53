#!/bin/sh
# make run: the window against the sandbox gateway. Starts trovik-gateway in the background unless
# something already answers on the port the build's WSDL location names, prints the demo account,
# starts trovik-test, and stops the gateway again when the window closes or the script is interrupted.
# usage: scripts/run.sh [--port N] [BUILD-FOLDER]    (default build/debug, as make build leaves it)
#   --port N   the sandbox on port N of 127.0.0.1 instead of the port the build names; 0 takes a free
#              port and reads it from the line the sandbox prints. The window reaches a sandbox on
#              another port than its build names as its HTTP proxy (the sandbox takes proxy requests).
set -eu

usage() {
  echo "usage: scripts/run.sh [--port N] [BUILD-FOLDER]" >&2
  exit 2
}

build=build/debug
port_given=
while [ $# -gt 0 ]; do
  case $1 in
    --port)
      [ $# -ge 2 ] || usage
      case $2 in '' | *[!0-9]*) usage ;; esac
      port_given=$2
      shift 2
      ;;
    -*) usage ;;
    *)
      build=$1
      shift
      ;;
  esac
done

gateway_exe=$build/sandbox/trovik-gateway
window_exe=$build/app/trovik-test
call_exe=$build/cli/trovik-call

for exe in "$gateway_exe" "$call_exe"; do
  [ -x "$exe" ] || { echo "run.sh: $exe is missing; run make build first" >&2; exit 1; }
done

# The WSDL location the build was configured with decides where the gateway is expected.
wsdl=$(sed -n 's/^TROVIK_WSDL_URL:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
wsdl=${wsdl:-http://127.0.0.1:8088/send.asmx?WSDL}
hostport=$(printf '%s\n' "$wsdl" | sed -n 's|^[Hh][Tt][Tt][Pp]://\([^/?]*\).*|\1|p')
host=${hostport%%:*}
port=80
case $hostport in *:*) port=${hostport##*:} ;; esac
# Where the gateway is reached: the build's WSDL location, or the sandbox on the port asked for.
gateway_wsdl=$wsdl
gateway_port=$port
if [ -n "$port_given" ]; then
  gateway_port=$port_given
  gateway_wsdl=http://127.0.0.1:$gateway_port/send.asmx?WSDL
fi

answers() {
  curl --silent --output /dev/null --max-time 2 --noproxy '*' "$gateway_wsdl"
}

gateway_pid=
log=
stop_gateway() {
  if [ -n "$gateway_pid" ]; then
    kill "$gateway_pid" 2>/dev/null || true
    wait "$gateway_pid" 2>/dev/null || true
    gateway_pid=
  fi
  [ -z "$log" ] || rm -f "$log"
}
trap stop_gateway EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

if [ "$host" != 127.0.0.1 ] && [ "$host" != localhost ]; then
  echo "The build talks to $wsdl; no sandbox is started."
  gateway_wsdl=$wsdl
  gateway_port=$port
elif [ "$gateway_port" != 0 ] && answers; then
  echo "Something already answers at $gateway_wsdl; using it (no sandbox started)."
else
  log=$(mktemp "${TMPDIR:-/tmp}/trovik-gateway.XXXXXX")
  "$gateway_exe" --port "$gateway_port" >"$log" 2>&1 &
  gateway_pid=$!
  # The gateway's first line names the address it listens on; it ends early when it cannot start.
  tries=0
  until grep -q 'listening on' "$log"; do
    if ! kill -0 "$gateway_pid" 2>/dev/null || [ $tries -ge 300 ]; then
      cat "$log" >&2
      echo "run.sh: the sandbox gateway did not start" >&2
      exit 1
    fi
    tries=$((tries + 1))
    sleep 0.1
  done
  gateway_wsdl=$(sed -n 's|.*listening on .*(WSDL \(http://[^)]*\)).*|\1|p' "$log")
  gateway_port=$(printf '%s\n' "$gateway_wsdl" | sed -n 's|^http://[^/]*:\([0-9]*\)/.*|\1|p')
  echo "Sandbox gateway at $gateway_wsdl"
  grep '^demo account:' "$log"
  echo "Enter that user and password in the window and press GET."
fi

if [ -x "$window_exe" ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ] || [ "${QT_QPA_PLATFORM:-}" = offscreen ]; }; then
  if [ "$gateway_port" = "$port" ]; then
    "$window_exe"
  else
    # The window fetches the location it was built with; the sandbox answers for it as its proxy.
    env -u no_proxy -u NO_PROXY http_proxy="http://127.0.0.1:$gateway_port" "$window_exe"
  fi
else
  # No window to show (no display, or no window in this build): the same balance query by command line.
  [ -x "$window_exe" ] && echo "No display; querying the demo balance with trovik-call instead."
  user=demo
  password=$(sed -n 's/^demo account: user demo, password \([^,]*\),.*/\1/p' "${log:-/dev/null}" 2>/dev/null || true)
  TROVIK_PASSWORD=$password "$call_exe" --wsdl "$gateway_wsdl" QueryBalance2 User=$user
fi
