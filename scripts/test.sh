#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the engine and runs the whole
# test suite: the release build first, then the address/UB-sanitizer build,
# then the thread and job tests under ThreadSanitizer, then `fuzz`: the fuzz
# targets built with clang (a build the other presets do not make, so a
# clang-only break shows here) and their seeds and regressions replayed.
# Usage: scripts/test.sh [release|asan|tsan|debug|fuzz ...]   (default: release asan tsan fuzz)
# At the end (pass or fail) it prints the wall time of every stage and the
# 20 slowest tests of each preset, so each run says what CI costs.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$(pwd)"

stages=()
stage_start=0
begin_stage() { stage_name="$1"; stage_start=$(date +%s.%N); }
end_stage() {
  local now; now=$(date +%s.%N)
  stages+=("$(awk -v n="$stage_name" -v a="$now" -v b="$stage_start" 'BEGIN{printf "%-28s %8.1f s", n, a-b}')")
}
report() {
  local rc=$?
  echo "=== stage times (wall, $(nproc) cores)"
  for s in "${stages[@]}"; do echo "  $s"; done
  for preset in "${presets[@]}"; do
    [ "$preset" = fuzz ] && continue
    scripts/slowest-tests.sh "build/$preset" 20 || true
  done
  return $rc
}
presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(release asan tsan fuzz)
trap report EXIT

begin_stage "install-deps"
scripts/install-deps.sh
end_stage

# ccache keyed on paths relative to the checkout, so a fresh clone in another
# folder still hits the cache.
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-include_file_mtime,include_file_ctime}"

# No folder includes from one above it (cmake/layers.txt); cheap, so first.
scripts/check-layers.sh

JOBS="$(nproc)"

for preset in "${presets[@]}"; do
  if [ "$preset" = fuzz ]; then
    echo "=== fuzz: clang build and replay"
    begin_stage "fuzz: clang build and replay"
    JOBS="$JOBS" scripts/fuzz.sh --replay
    end_stage
    continue
  fi
  echo "=== $preset: configure and build"
  begin_stage "$preset: configure"
  # The benchmarks are only built here, not measured: their optimising links
  # would cost more than the rest of the release build (see QV_BENCH_LTO).
  extra=()
  [ "$preset" = release ] && extra=(-DQV_BENCH_LTO=OFF)
  cmake --preset "$preset" "${extra[@]}" >/dev/null
  end_stage
  begin_stage "$preset: build"
  cmake --build --preset "$preset" -j "$JOBS"
  end_stage
  echo "=== $preset: tests"
  begin_stage "$preset: tests"
  ctest --preset "$preset" -j "$JOBS"
  end_stage
done
