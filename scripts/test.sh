#!/usr/bin/env bash
# Installs what is missing, builds everything with the sanitizers, starts a
# private MariaDB server and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/deps.sh --test

build=build-test
# A unity build: one compiler run for each batch of sources, a quarter of the
# compile time of one run per source. Line tables only (-g1): a sanitizer
# report still names file and line, and objects and links are far smaller.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 \
  -DVELSO_SANITIZE=ON -DVELSO_BENCH=OFF \
  -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16 ${VELSO_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j "$(nproc)"

dbdir=$(mktemp -d /tmp/velso-mariadb.XXXXXX)
trap '"$root/scripts/mariadb.sh" stop "$dbdir"' EXIT
eval "$(scripts/mariadb.sh start "$dbdir")"

export QT_QPA_PLATFORM=offscreen
export XDG_RUNTIME_DIR=$(mktemp -d /tmp/velso-xdg.XXXXXX)
chmod 700 "$XDG_RUNTIME_DIR"
export VELSO_BCRYPT_COST=4
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export LSAN_OPTIONS=suppressions=$root/tests/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 600
