#!/bin/sh
# make run: the window against the sandbox gateway. Starts trovik-gateway in the background unless
# something already answers on the port the build's WSDL location names, prints the demo account,
# starts trovik-test, and stops the gateway again when the window closes or the script is interrupted.
# usage: scripts/run.sh [BUILD-FOLDER]    (default build/debug, as make build leaves it)
set -eu

build=${1:-build/debug}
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

answers() {
  curl --silent --output /dev/null --max-time 2 --noproxy '*' "$wsdl"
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
elif answers; then
  echo "Something already answers at $wsdl; using it (no sandbox started)."
else
  log=$(mktemp "${TMPDIR:-/tmp}/trovik-gateway.XXXXXX")
  "$gateway_exe" --port "$port" >"$log" 2>&1 &
  gateway_pid=$!
  tries=0
  until grep -q 'listening on' "$log"; do
    if ! kill -0 "$gateway_pid" 2>/dev/null || [ $tries -ge 100 ]; then
      cat "$log" >&2
      echo "run.sh: the sandbox gateway did not start" >&2
      exit 1
    fi
    tries=$((tries + 1))
    sleep 0.1
  done
  echo "Sandbox gateway at $wsdl"
  grep '^demo account:' "$log"
  echo "Enter that user and password in the window and press GET."
fi

if [ -x "$window_exe" ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ] || [ "${QT_QPA_PLATFORM:-}" = offscreen ]; }; then
  "$window_exe"
else
  # No window to show (no display, or no window in this build): the same balance query by command line.
  [ -x "$window_exe" ] && echo "No display; querying the demo balance with trovik-call instead."
  user=demo
  password=$(sed -n 's/^demo account: user demo, password \([^,]*\),.*/\1/p' "${log:-/dev/null}" 2>/dev/null || true)
  TROVIK_PASSWORD=$password "$call_exe" --wsdl "$wsdl" QueryBalance2 User=$user
fi
