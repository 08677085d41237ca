#!/usr/bin/env bash
# Installs what is missing, builds and starts the program on its embedded
# SQLite database.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
# Unity batches as the test build has them (each source also compiles on its
# own: the test script checks it).
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELSO_TESTS=OFF -DVELSO_BENCH=OFF \
  -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16 >/dev/null
cmake --build build -j "$(nproc)"
# The desktop client reads its own connection preferences; the standalone
# server uses the single-machine database unless told otherwise.
if [[ -x build/bin/velso && ( -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ) ]]; then
  exec build/bin/velso "$@"
fi
export VELSO_DB_MODE=${VELSO_DB_MODE:-sqlite}
exec build/bin/velso-server "$@"
