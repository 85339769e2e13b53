#!/usr/bin/env bash
# Takes a picture of the window as a person first meets it, under a private X server:
#   scripts/screenshot.sh [PROGRAM] [OUTPUT] [EXCHANGES]
#   (defaults: build/debug/app/trovik-test, docs/window.png, docs/exchanges.png)
# With a home of its own the window opens as on a first run (caption, sender and message at their
# defaults, "Simple SMS" checked); the script types an account and two recipients into it. When the
# build has the sandbox gateway and nothing else holds the WSDL location's local port, it starts the
# gateway there, types the demo account and presses GET, so the picture shows a balance and its trace.
# It runs on a private session bus with an empty keyring of its own (scripts/session-bus.sh), so that
# the window meets none of the caller's stored passwords, and the text it types goes to xdotool on
# standard input, never on a command line that every local user can read.
set -euo pipefail

if [[ -z "${TROVIK_SCREENSHOT_SESSION:-}" ]]; then
  TROVIK_SCREENSHOT_SESSION=1 exec "$(dirname "$0")/session-bus.sh" --unlocked "$0" "$@"
fi

program=${1:-build/debug/app/trovik-test}
output=${2:-docs/window.png}
exchanges_output=${3:-$(dirname "$output")/exchanges.png}
for tool in Xvfb xdotool import; do
  command -v "$tool" >/dev/null || { echo "screenshot: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
[[ -x "$program" ]] || { echo "screenshot: $program is not built" >&2; exit 1; }

work=$(mktemp -d)
server_pid=""
app_pid=""
gateway_pid=""
cleanup() {
  [[ -n "$app_pid" ]] && kill "$app_pid" 2>/dev/null || true
  [[ -n "$gateway_pid" ]] && kill "$gateway_pid" 2>/dev/null || true
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The X server picks a free display number and writes it to descriptor 3.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -auth /dev/null 3>"$work/display" >"$work/xvfb.log" 2>&1 &
server_pid=$!
for _ in $(seq 50); do [[ -s "$work/display" ]] && break; sleep 0.1; done
[[ -s "$work/display" ]] || { cat "$work/xvfb.log" >&2; echo "screenshot: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -1 "$work/display")"

# The sandbox gateway, on the port of the build's WSDL location when that is local and free.
build=$(dirname "$(dirname "$program")")
gateway=$build/sandbox/trovik-gateway
wsdl=$(sed -n 's/^TROVIK_WSDL_URL:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
port=$(printf '%s\n' "$wsdl" | sed -n 's|^http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p')
user="anna"
password="secret"
if [[ -x "$gateway" && -n "$port" ]] && ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  "$gateway" --port "$port" >"$work/gateway.log" 2>&1 &
  gateway_pid=$!
  for _ in $(seq 50); do grep -q 'listening on' "$work/gateway.log" && break; sleep 0.1; done
  account=$(grep '^demo account:' "$work/gateway.log" || true)
  if [[ -n "$account" ]]; then
    user=demo
    password=$(printf '%s\n' "$account" | sed -n 's/^demo account: user demo, password \([^,]*\),.*/\1/p')
  else
    kill "$gateway_pid" 2>/dev/null || true
    gateway_pid=""
  fi
fi

# A home of its own: the picture shows no one's saved settings, and the program saves none of them.
HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" LC_ALL=en_US.UTF-8 \
  QT_QPA_PLATFORM=xcb "$program" >"$work/app.log" 2>&1 &
app_pid=$!

window=$(xdotool search --sync --onlyvisible --name '^Trovik Test$' | head -1)
sleep 0.5
xdotool windowfocus --sync "$window" 2>/dev/null || true
type_into() {  # x y text: click at a point of the window and type
  xdotool mousemove --window "$window" "$1" "$2" click 1
  printf %s "$3" | xdotool type --delay 5 --file -
}
type_into 140 43 "$user"
type_into 140 86 "$password"
type_into 240 150 "+4917012345678, +4917098765432"
if [[ -n "$gateway_pid" ]]; then
  xdotool mousemove --window "$window" 453 43 click 1
  sleep 1.5
fi
xdotool mousemove --window "$window" 560 420
sleep 0.3

mkdir -p "$(dirname "$output")"
import -window "$window" "$output"
echo "screenshot: $output"

# After a call, the Exchanges window (Ctrl+E) with that call selected.
if [[ -n "$gateway_pid" ]]; then
  xdotool mousemove --window "$window" 140 43 click 1 key ctrl+e
  exchanges=$(timeout 10 xdotool search --sync --onlyvisible --name '^Exchanges$' | head -1 || true)
  if [[ -n "$exchanges" ]]; then
    sleep 0.5
    import -window "$exchanges" "$exchanges_output"
    echo "screenshot: $exchanges_output"
  fi
fi
