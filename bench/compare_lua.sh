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
# | what both sides run. Each pair does the same work the same way on both
# sides: interpreted loops against interpreted loops, one native call
# against one native call. (string_split has no counterpart: Lua has no
# native split, and its find/sub loop is not the same work.)
pairs=(
  "BM_SumLoopDouble|sum_locals.lua||both: while i < 1e7: sum += i over two locals (ours: the two kept on the value stack, moved by dup.i and its swap forms)"
  "BM_SumLoopLocals|sum_locals.lua||both: while i < 1e7: sum += i over two locals"
  "BM_SumLoopLocalsFastPush|sum_locals.lua||both: while i < 1e7: sum += i over two locals (ours: push.l forms)"
  "BM_SumLoopSelf|sum_self.lua||both: while i < 1e7: sum += i over two fields of self (Lua: a table)"
  "BM_StructFieldLoop|struct_field.lua||both: struct/table in a local; while i < 1e7: s.x = s.x + i"
  "BM_ArrayFillSum/1000000|array_fill_sum.lua||both: empty array grown by a[i] = i to 1e6, then sum loop"
  "BM_StringConcatExt100k|concat_100k.lua|StringArrayBench|both: one native call joining 100,000 pieces (string_concat_ext / table.concat)"
  "BM_StringJoinExt1MB|join_1mb.lua|StringArrayBench|both: one native call joining 131,073 pieces with \",\" (string_join_ext / table.concat)"
  "BM_ArraySort1M|sort_1m.lua|StringArrayBench|both: one native sort of 1e6 numbers, default order"
  "BM_ArraySort1MScriptComparator/iterations:1|sort_1m.lua cmp|StringArrayBench|both: native sort of 1e6 numbers calling a script function (x - y / a < b) reading its parameters"
)

# LuaJIT with its compiler off (-joff), when installed: a second ratio.
luajit="${LUAJIT:-luajit}"
command -v "$luajit" >/dev/null 2>&1 || luajit=""

declare -A lua_seconds jit_seconds
printf '%-34s %12s %12s %10s' "benchmark" "ours (s)" "Lua (s)" "ours/Lua"
[ -n "$luajit" ] && printf ' %14s %12s' "LuaJIT-joff(s)" "ours/LuaJIT"
printf '\n'
for p in "${pairs[@]}"; do
  IFS='|' read -r name script binary what <<< "$p"
  binary="${binary:+$(dirname "$bench")/$binary}"
  binary="${binary:-$bench}"
  if [ -z "${lua_seconds[$script]:-}" ]; then
    # shellcheck disable=SC2086 # the script field carries its arguments
    lua_seconds[$script]="$(cd "$here/lua" && "$lua" $script)"
    if [ -n "$luajit" ]; then
      # shellcheck disable=SC2086
      jit_seconds[$script]="$(cd "$here/lua" && "$luajit" -joff $script 2>/dev/null)" || jit_seconds[$script]="n/a"
    fi
  fi
  ours="$(best_seconds "$name" "$binary")" || { printf '%-34s %12s\n' "$name" "no result"; continue; }
  theirs="${lua_seconds[$script]}"
  ratio="$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", a / b }')"
  printf '%-34s %12s %12s %10s' "$name" "$ours" "$theirs" "$ratio"
  if [ -n "$luajit" ]; then
    jit="${jit_seconds[$script]}"
    if [ "$jit" = "n/a" ]; then jratio="n/a"; else jratio="$(awk -v a="$ours" -v b="$jit" 'BEGIN { printf "%.2f", a / b }')"; fi
    printf ' %14s %12s' "$jit" "$jratio"
  fi
  printf '   (%s)\n' "$script"
  printf '    %s\n' "$what"
done
