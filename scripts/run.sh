#!/usr/bin/env bash
# Installs what is missing, builds and starts the program on its embedded
# SQLite database.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELSO_TESTS=OFF -DVELSO_BENCH=OFF >/dev/null
cmake --build build -j "$(nproc)"
export VELSO_DB_MODE=${VELSO_DB_MODE:-sqlite}
if [[ -x build/bin/velso && ( -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ) ]]; then
  exec build/bin/velso "$@"
fi
exec build/bin/velso-server "$@"
