#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each over a working copy of its seed
# corpus (tests/fuzz/corpus/<name>).
#
# Usage: scripts/fuzz.sh [SECONDS] [HARNESS ...]
#   SECONDS   how long each harness explores (default 60; a repeatable run
#             ignores it)
#   HARNESS   engine, imageio, preset, registry, segments, update (default all)
# Environment: FUZZ_BUILD_DIR (default build-fuzz), JOBS, FUZZ_PARALLEL (how
# many harnesses run at once, default 3), FUZZ_CMAKE_ARGS (more configure
# options, e.g. a compiler launcher).
#
# Exploration (the default) starts from fresh random seeds and keeps growing
# $FUZZ_BUILD_DIR/corpus/<name> from run to run: new inputs that reach new
# code stay there. A repeatable run (what scripts/test.sh and CI do) sets
# FUZZ_SEED: every harness then starts from that seed over a fresh copy of
# the seed corpus alone and runs a fixed number of inputs (FUZZ_RUNS, else a
# count per harness below), however long they take: a slow or busy machine
# takes longer but runs the same inputs, so one commit gets one verdict. A
# harness that ends before its count fails the run. Each harness prints how
# many inputs it ran and in how many seconds, and the script its total time.
#
# The sanitizer options of scripts/sanitizer-options.sh hold whatever the
# environment brings (a leak fails a harness).
#
# An input that fails is written to $FUZZ_BUILD_DIR/findings/<name>-crash-...
# and makes the script fail. Add such an input to tests/fuzz/corpus/<name>
# once fixed, so that every test run replays it.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
all=(engine imageio preset registry segments update)
harnesses=("$@")
[ ${#harnesses[@]} -gt 0 ] || harnesses=("${all[@]}")

scripts/setup-deps.sh
build=${FUZZ_BUILD_DIR:-build-fuzz}
jobs=${JOBS:-$(nproc)}
mkdir -p "$build"
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${FUZZ_CMAKE_ARGS:-} \
  -DVL_FUZZ=ON -DVL_BUILD_TESTS=OFF -DVL_BUILD_BENCH=OFF > "$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j "$jobs" --target fuzzers

mkdir -p "$build/findings"
. scripts/sanitizer-options.sh
# The seconds since $1 (a time from date +%s%N), with one decimal.
since() {
  local ms=$((($(date +%s%N) - $1) / 1000000))
  printf '%d.%d' $((ms / 1000)) $((ms % 1000 / 100))
}
run_one() {
  local name=$1 corpus=corpus log="$build/findings/$1.log" limits runs=""
  if [ -n "${FUZZ_SEED:-}" ]; then
    corpus=corpus-seeded
    rm -rf "$build/$corpus/$name"
    # Counts that take a few seconds each on an idle machine.
    case $name in
      engine) runs=60 ;;     # whole deblurs and estimations: about ten a second
      imageio) runs=400 ;;   # file decodes through temporary files
      segments | preset) runs=3000 ;;
      *) runs=10000 ;;
    esac
    runs=${FUZZ_RUNS:-$runs}
    limits=(-seed="$FUZZ_SEED" -runs="$runs")
  else
    limits=(-max_total_time="$seconds")
  fi
  local work="$build/$corpus/$name"
  mkdir -p "$work"
  cp -n tests/fuzz/corpus/"$name"/* "$work"/ 2>/dev/null || true
  local start
  start=$(date +%s%N)
  # A working folder of its own: harnesses write their temporary files there.
  if (cd "$build/findings" && "../fuzz/fuzz_$name" "${limits[@]}" -rss_limit_mb=4096 \
        -timeout=60 -print_final_stats=1 -artifact_prefix="$PWD/$name-" "../$corpus/$name" > "$name.log" 2>&1); then
    local ran took
    ran=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    took=$(since "$start")
    if [ -n "$runs" ] && [ "${ran:-0}" -lt "$runs" ]; then
      echo "fuzz $name: FAILED: ${ran:-no} inputs of $runs ran in $took s, see $log"
      return 1
    fi
    echo "fuzz $name: ${ran:-?} inputs in $took s"
  else
    echo "fuzz $name: FAILED, see $log"
    grep -E 'ERROR|SUMMARY|Test unit written' "$log" | head -5
    return 1
  fi
}
export -f since run_one
export build seconds FUZZ_SEED FUZZ_RUNS
start=$(date +%s%N)
status=0
printf '%s\n' "${harnesses[@]}" | xargs -P "${FUZZ_PARALLEL:-3}" -I{} bash -c 'run_one {}' || status=$?
echo "fuzz: ${#harnesses[@]} harnesses in $(since "$start") s"
exit "$status"
