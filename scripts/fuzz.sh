#!/usr/bin/env bash
# Short libFuzzer runs of the parsers' harnesses (fuzz/), for a developer
# about to touch a parser. Builds with clang into build-fuzz/, then runs each
# named harness (all when none is named) for SECONDS (default 60) on one core,
# starting from fuzz/corpus/<name>/. New inputs go to build-fuzz/corpus/<name>/;
# a crash input is written to fuzz/crashes/<name>/, where the replay test of
# the ordinary build picks it up (commit it with the fix).
# Usage: scripts/fuzz.sh [-t SECONDS] [-j PARALLEL] [name...]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=60
parallel=1
while getopts "t:j:" o; do
  case $o in
    t) seconds=$OPTARG ;;
    j) parallel=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
all=(body_models adapt_sql schema_convert idcard sealed xlsx_reader request_framing)
names=("${@:-${all[@]}}")

scripts/deps.sh --fuzz
build=build-fuzz
if [[ ! -f $build/build.ninja ]]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELSO_FUZZ=ON \
    -DVELSO_TESTS=OFF -DVELSO_BENCH=OFF -DVELSO_CLIENT=OFF ${VELSO_CMAKE_ARGS:-} >/dev/null
fi
cmake --build "$build" -j "${DEV_JOBS:-4}" --target "${names[@]/#/fuzz_}"

run_one() {
  local name=$1 work=$root/$build/corpus/$1 crashes=$root/fuzz/crashes/$1
  mkdir -p "$work" "$crashes"
  echo "== $name: $seconds s"
  # New inputs land in the first folder (the work copy); the seeds are only read.
  "$root/$build/bin/fuzz_$name" "$work" "$root/fuzz/corpus/$name" -max_total_time="$seconds" -timeout=25 \
    -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 -artifact_prefix="$crashes/" \
    >"$root/$build/$name.log" 2>&1 || { echo "$name: crash, see $build/$name.log and $crashes"; return 1; }
  grep -E "^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)" "$root/$build/$name.log" || true
  echo "corpus: $(ls "$work" | wc -l) files in $build/corpus/$name"
}
export -f run_one
export root build seconds
status=0
printf '%s\n' "${names[@]}" | xargs -P "$parallel" -I{} bash -c 'run_one {}' || status=1
exit $status
