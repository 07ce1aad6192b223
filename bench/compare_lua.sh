#!/usr/bin/env bash
# Times the interpreter benchmarks against the same algorithms in Lua 5.4.
# Builds nothing: give the path of an already built (release) InterpreterBench;
# the other benchmark binaries (StringArrayBench) are taken from its directory.
#   bench/compare_lua.sh [path/to/InterpreterBench]
# Both sides report CPU time, the best of 3 runs. Ratio = ours / Lua
# (above 1: we are slower).
set -euo pipefail

# One run of the binary per benchmark: the CSV form wants the same counters
# in every row, and the benchmarks differ in theirs.
# Best CPU time of a benchmark's runs, in seconds.
best_seconds() {
  local csv
  csv="$("$2" --benchmark_filter="^$1\$" --benchmark_repetitions=3 --benchmark_format=csv 2>/dev/null)" || return 1
  printf '%s\n' "$csv" | awk -F, -v want="\"$1\"" '
    $1 == want && $9 != "true" {
      t = $4
      if ($5 == "ns") t /= 1e9; else if ($5 == "us") t /= 1e6; else if ($5 == "ms") t /= 1e3
      if (best == "" || t < best) best = t
    }
    END { if (best == "") exit 1; printf "%.6f\n", best }'
}

# Sourced (bench/vm_vs_lua): only the function above is wanted.
if [ "${BASH_SOURCE[0]}" != "$0" ]; then return 0; fi

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bench="${1:-$here/../build/release/bench/InterpreterBench}"
lua="${LUA:-lua5.4}"

if [ ! -x "$bench" ]; then
  echo "no benchmark binary at $bench (build the InterpreterBench target first)" >&2
  exit 2
fi
if ! command -v "$lua" >/dev/null 2>&1; then
  echo "$lua not found (scripts/install-deps.sh installs it)" >&2
  exit 2
fi

# benchmark name | Lua script [arguments] | binary (default InterpreterBench)
pairs=(
  "BM_SumLoopDouble|sum_locals.lua"
  "BM_SumLoopLocals|sum_locals.lua"
  "BM_SumLoopLocalsFastPush|sum_locals.lua"
  "BM_SumLoopSelf|sum_self.lua"
  "BM_StructFieldLoop|struct_field.lua"
  "BM_ArrayFillSumPresized/1000000|array_fill_sum.lua"
  "BM_StringConcatExt100k|concat_100k.lua|StringArrayBench"
  "BM_StringSplit1MB|split_1mb.lua|StringArrayBench"
  "BM_StringJoinExt1MB|join_1mb.lua|StringArrayBench"
  "BM_ArraySort1M|sort_1m.lua|StringArrayBench"
  "BM_ArraySort1MScriptComparator/iterations:1|sort_1m.lua cmp|StringArrayBench"
)

declare -A lua_seconds
printf '%-34s %12s %12s %10s\n' "benchmark" "ours (s)" "Lua (s)" "ours/Lua"
for p in "${pairs[@]}"; do
  IFS='|' read -r name script binary <<< "$p"
  binary="${binary:+$(dirname "$bench")/$binary}"
  binary="${binary:-$bench}"
  if [ -z "${lua_seconds[$script]:-}" ]; then
    # shellcheck disable=SC2086 # the script field carries its arguments
    lua_seconds[$script]="$(cd "$here/lua" && "$lua" $script)"
  fi
  ours="$(best_seconds "$name" "$binary")" || { printf '%-34s %12s\n' "$name" "no result"; continue; }
  theirs="${lua_seconds[$script]}"
  ratio="$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", a / b }')"
  printf '%-34s %12s %12s %10s   (%s)\n' "$name" "$ours" "$theirs" "$ratio" "$script"
done
