#!/bin/sh
# session-bus.sh [MODE] CMD [ARG...]
# Runs CMD with a fresh HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR in a throw-away folder and, by MODE,
# a private D-Bus session with a credential store:
#   --unlocked    (default) a gnome-keyring daemon with a new, unlocked "login" keyring
#   --locked      a gnome-keyring daemon whose "login" keyring stays locked (no display: nothing prompts)
#   --no-keyring  a session bus that cannot start any service, so there is no Secret Service
#   --no-bus      no session bus at all and no display
# Every process started for CMD is ended afterwards and the folder removed; the exit status is CMD's.
# TROVIK_TEST_SESSION tells CMD which MODE it runs in.
set -eu

mode=unlocked
case "${1:-}" in
  --unlocked | --locked | --no-keyring | --no-bus) mode=${1#--}; shift ;;
esac
if [ $# -eq 0 ]; then
  echo "usage: $0 [--unlocked|--locked|--no-keyring|--no-bus] CMD [ARG...]" >&2
  exit 2
fi

T=$(mktemp -d "${TMPDIR:-/tmp}/trovik-session.XXXXXXXX")
# A mark in the environment of everything started below, so that exactly those processes can be found.
mark="TROVIK_SESSION_MARK=$T"

# Ends the processes that carry this run's mark, by their ids.
end_marked() {
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    pids=""
    # grep reads its own environment too: it runs without the mark.
    for environ in $(env -u TROVIK_SESSION_MARK grep -lzxF "$mark" /proc/[0-9]*/environ 2>/dev/null); do
      pid=${environ#/proc/}
      pid=${pid%/environ}
      [ "$pid" = "$$" ] || pids="$pids $pid"
    done
    [ -z "$pids" ] && return 0
    # shellcheck disable=SC2086
    kill $pids 2>/dev/null || true
    sleep 0.1
  done
  # shellcheck disable=SC2086
  kill -9 $pids 2>/dev/null || true
}

cleanup() {
  end_marked
  rm -rf "$T"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir -m 700 "$T/run" "$T/home"
mkdir -p "$T/home/.local/share"
export HOME="$T/home" XDG_DATA_HOME="$T/home/.local/share" XDG_RUNTIME_DIR="$T/run"
export TROVIK_SESSION_MARK="$T" TROVIK_TEST_SESSION="$mode"
unset XDG_CONFIG_HOME XDG_CACHE_HOME DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
if [ "$mode" != unlocked ]; then
  # A locked keyring prompts on a display and waits; D-Bus without a bus autolaunches one on it.
  unset DISPLAY WAYLAND_DISPLAY
fi

# The keyring password only unlocks this throw-away keyring.
keyring_pw=trovik-test-keyring

rc=0
case "$mode" in
  unlocked)
    dbus-run-session -- sh -c '
      printf %s "$0" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
      exec "$@"' "$keyring_pw" "$@" || rc=$?
    ;;
  locked)
    # A first session creates the keyring with its password; the second unlocks it with a wrong one.
    dbus-run-session -- sh -c '
      printf %s "$0" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1' "$keyring_pw"
    end_marked
    dbus-run-session -- sh -c '
      printf %s wrong-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
      exec "$@"' sh "$@" || rc=$?
    ;;
  no-keyring)
    cat >"$T/session.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$T/run</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
    dbus-run-session --config-file="$T/session.conf" -- "$@" || rc=$?
    ;;
  no-bus)
    "$@" || rc=$?
    ;;
esac
exit $rc
