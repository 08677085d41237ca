#!/usr/bin/env bash
# Installs what is missing, builds everything with the sanitizers, checks that
# every source compiles on its own, starts a private MariaDB server and runs
# every test.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
phase() { printf '== %s: %ss\n' "$1" "$((SECONDS - phase_start))"; phase_start=$SECONDS; }
phase_start=$SECONDS

scripts/deps.sh --test

build=build-test
# The product's sources build in unity batches, one compiler run for each
# folder, a third of the compile time of one run per source;
# scripts/check_sources.py then compiles each of them on its own (the tests'
# sources are units of their own). Line tables only (-g1): a sanitizer report
# still names file and line. Shared libraries keep each test executable's link
# short, and gold links them in half the time. The benchmarks are left to the
# Release build (`cmake -S . -B build && cmake --build build` builds them).
linker=()
if ld.gold --version >/dev/null 2>&1; then
  linker=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=gold -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=gold)
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 \
  -DVELSO_SANITIZE=ON -DVELSO_BENCH=OFF -DVELSO_SHARED_LIBS=ON \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "${linker[@]}" \
  -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16 ${VELSO_CMAKE_ARGS:-} >/dev/null
phase "dependencies and configure"
cmake --build "$build" -j "$(nproc)"
phase "build"
/usr/bin/python3 scripts/check_sources.py "$build"
phase "sources on their own"

# The private server keeps its files in memory where the machine has room for
# them: its table creation and commits then wait for no disk.
dbbase=/tmp
if [[ -d /dev/shm && -w /dev/shm ]] && (( $(df -Pk /dev/shm | awk 'NR==2 {print $4}') > 2 * 1024 * 1024 )); then
  dbbase=/dev/shm
fi
dbdir=$(mktemp -d "$dbbase/velso-mariadb.XXXXXX")
trap '"$root/scripts/mariadb.sh" stop "$dbdir"' EXIT
eval "$(scripts/mariadb.sh start "$dbdir")"

export QT_QPA_PLATFORM=offscreen
export XDG_RUNTIME_DIR=$(mktemp -d /tmp/velso-xdg.XXXXXX)
chmod 700 "$XDG_RUNTIME_DIR"
export VELSO_BCRYPT_COST=4
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export LSAN_OPTIONS=suppressions=$root/tests/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd "$build" && ctest --output-on-failure -j "$(nproc)" --timeout 900)
phase "tests"
