#!/usr/bin/env bash
# Checks a build as the README's run command uses it: the standalone server
# starts headless on its embedded SQLite database over a private data folder,
# answers /api/health on a free loopback port and stops on SIGTERM; the
# desktop client was built. Usage: scripts/smoke.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

[[ -x $build/bin/velso ]] || { echo "smoke: the desktop client $build/bin/velso was not built" >&2; exit 1; }
[[ -x $build/bin/velso-server ]] || { echo "smoke: $build/bin/velso-server was not built" >&2; exit 1; }

home=$(mktemp -d /tmp/velso-smoke.XXXXXX)
log=$home/server.log
pid=
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
HOME=$home LOCALAPPDATA=$home/local APPDATA=$home/roaming VELSO_DB_MODE=sqlite \
  VELSO_SQLITE_PATH=$home/velso.db ASAN_OPTIONS=detect_leaks=0 \
  "$build/bin/velso-server" --host 127.0.0.1 --port "$port" >"$log" 2>&1 &
pid=$!

health=
for _ in $(seq 1 300); do
  if health=$(/usr/bin/python3 - "$port" <<'EOF'
import json, sys, urllib.request
try:
    with urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[1]}/api/health", timeout=2) as r:
        body = r.read().decode()
        json.loads(body)
        print(r.status, body)
except Exception:
    sys.exit(1)
EOF
  ); then break; fi
  kill -0 "$pid" 2>/dev/null || { cat "$log" >&2; echo "smoke: the server stopped before it answered" >&2; exit 1; }
  sleep 0.1
done
[[ $health == 200* ]] || { cat "$log" >&2; echo "smoke: no answer from /api/health" >&2; exit 1; }

kill -TERM "$pid"
rc=0
wait "$pid" || rc=$?
pid=
[[ $rc -eq 0 ]] || { cat "$log" >&2; echo "smoke: the server exited with $rc on SIGTERM" >&2; exit 1; }
echo "smoke: velso-server answered /api/health ($health) and stopped; velso built"
