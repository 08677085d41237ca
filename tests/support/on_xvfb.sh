#!/bin/sh
# Runs a command on a display of its own: a fresh Xvfb server of the size
# given (WIDTHxHEIGHT), on the first free display number, which the server
# itself picks and reports once it accepts connections; stopped afterwards.
# No session bus: with a display and none set, D-Bus would start one from a
# forked child of the program, which the sanitizers can leave hanging.
# Usage: on_xvfb.sh WIDTHxHEIGHT command [args...]
set -eu
size=$1
shift
dir=$(mktemp -d "${TMPDIR:-/tmp}/velso-xvfb.XXXXXX")
Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp -noreset 3>"$dir/display" 2>"$dir/log" &
server=$!
stop() { kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -rf "$dir"; }
trap stop EXIT
tries=0
while [ ! -s "$dir/display" ]; do
  if ! kill -0 "$server" 2>/dev/null || [ "$tries" -ge 100 ]; then
    echo "Xvfb did not start:" >&2
    cat "$dir/log" >&2
    exit 1
  fi
  tries=$((tries + 1))
  sleep 0.1
done
DISPLAY=:$(head -n 1 "$dir/display")
DBUS_SESSION_BUS_ADDRESS=disabled:
export DISPLAY DBUS_SESSION_BUS_ADDRESS
status=0
"$@" || status=$?
exit "$status"
