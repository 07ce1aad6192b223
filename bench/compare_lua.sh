#!/usr/bin/env bash
# Times the interpreter benchmarks against the same algorithms in Lua 5.4.
# Builds nothing: give the path of an already built (release) InterpreterBench.
#   bench/compare_lua.sh [path/to/InterpreterBench]
# Both sides report CPU time, the best of 3 runs. Ratio = ours / Lua
# (above 1: we are slower).
set -euo pipefail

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

# benchmark name | Lua script
pairs=(
  "BM_SumLoopDouble|sum_locals.lua"
  "BM_SumLoopLocals|sum_locals.lua"
  "BM_SumLoopLocalsFastPush|sum_locals.lua"
  "BM_SumLoopSelf|sum_self.lua"
  "BM_StructFieldLoop|struct_field.lua"
  "BM_ArrayFillSumPresized/1000000|array_fill_sum.lua"
)

# One run of the binary per benchmark: the CSV form wants the same counters
# in every row, and the benchmarks differ in theirs.
# Best CPU time of a benchmark's runs, in seconds.
best_seconds() {
  local csv
  csv="$("$bench" --benchmark_filter="^$1\$" --benchmark_repetitions=3 --benchmark_format=csv 2>/dev/null)" || return 1
  printf '%s\n' "$csv" | awk -F, -v want="\"$1\"" '
    $1 == want && $9 != "true" {
      t = $4
      if ($5 == "ns") t /= 1e9; else if ($5 == "us") t /= 1e6; else if ($5 == "ms") t /= 1e3
      if (best == "" || t < best) best = t
    }
    END { if (best == "") exit 1; printf "%.6f\n", best }'
}

declare -A lua_seconds
printf '%-34s %12s %12s %10s\n' "benchmark" "ours (s)" "Lua (s)" "ours/Lua"
for p in "${pairs[@]}"; do
  name="${p%%|*}"
  script="${p##*|}"
  if [ -z "${lua_seconds[$script]:-}" ]; then
    lua_seconds[$script]="$("$lua" "$here/lua/$script")"
  fi
  ours="$(best_seconds "$name")" || { printf '%-34s %12s\n' "$name" "no result"; continue; }
  theirs="${lua_seconds[$script]}"
  ratio="$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", a / b }')"
  printf '%-34s %12s %12s %10s   (%s)\n' "$name" "$ours" "$theirs" "$ratio" "$script"
done
