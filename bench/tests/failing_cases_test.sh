#!/usr/bin/env bash
# The allocator's benchmarks in their failing forms, each in a few seconds.
# A case whose copy runs out of address space, crashes, exits with an error,
# prints too little, prints a figure that is not a finite number (or a
# negative one where none can be), or outlives its time limit fails: a line
# on stderr names it, its cells say "failed" rather than a figure, and the
# program's status is not 0. An unknown column or a program that cannot be
# run stops the program before anything runs. A copy that prints sound
# figures under the settings its run calls for passes.
#
#   failing_cases_test.sh <folder of brannic_fresh, brannic_handoff and brannic_resident>
set -uo pipefail
bench=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

# Stand-ins for another build of brannic_fresh, run as
# `<stub> --cycle <case> brannic`; a sound copy prints 4 figures (5 settling).
stub() {
  printf '#!/bin/sh\n%s\n' "$2" >"$tree/$1"
  chmod +x "$tree/$1"
}
stub exits_3 'exit 3'
stub prints_nothing ''
# Its last words left unfinished on stderr.
stub crashes 'printf "dying" >&2; kill -SEGV $$'
stub prints_two 'echo "1 2"'
stub prints_nan 'echo "nan nan nan nan nan"'
stub prints_inf 'echo "20 inf 1000 2000 3000"'
stub prints_negative_time 'echo "-20 1 1000 2000 3000"'
# Sound only when not settling.
stub settled_exits_3 '[ -z "${ALLOC_BENCH_SETTLE_MS-}" ] || exit 3; echo "20 1 1000 2000"'
# Blind to its settings: 4 figures settling too.
stub ignores_settings 'echo "20 1 1000 2000"'
# Fails the first of each case's runs (a file per case and column kind).
stub fails_once "mark=\"$tree/ran \$2 \${ALLOC_BENCH_SETTLE_MS-}\"
[ -e \"\$mark\" ] || { : >\"\$mark\"; exit 3; }
echo '20 1 1000 2000 3000'"
# One case hangs in a child of its copy, which writes the child's id.
stub hangs "if [ \"\$2\" = '64 x 1 MiB, 20 KB kept' ]; then
  sleep 15 & echo \$! >>\"$tree/hanging\"; wait; fi
echo '20 1 1000 2000 3000'"
# Sound: exits 4 unless its settings are the run's own (none of the parent's;
# the decay thread and the sleep when settling), and its changes of size may
# be negative.
stub sound 'if [ -n "${ALLOC_BENCH_SETTLE_MS-}" ]; then
  [ "$ALLOC_BENCH_SETTLE_MS" = 1500 ] && [ "${BRANNIC_PURGE_CADENCE_MS-}" = 50 ] || exit 4
  echo "20 1 -1000 -2000 -3000"
else
  [ -z "${BRANNIC_PURGE_CADENCE_MS-}" ] || exit 4
  echo "20 1 -1000 -2000"
fi'

failures=0

# How many cases a part of brannic_fresh has: the rows of its first table
# with a sound copy as the only column, so that adding a case needs no edit
# here.
cases_of() {
  "$fresh" "$1" 1 "old=$tree/sound" 2>/dev/null |
    awk '/^\| cycle \| old \|/ { table = 1; next }
         table && /^\| ---/ { next }
         table && /^\|/ { n++; next }
         table { exit }
         END { print n + 0 }'
}

# cells <out> <table>: the cells saying "failed" in brannic_fresh's time
# tables ("time"), or in its memory tables ("memory", whose header has N).
cells() {
  awk -v want="$2" -F'|' '
    /^\| cycle \| N \|/ { kind = "memory"; next }
    /^\| cycle \|/ { kind = "time"; next }
    /^\|/ && kind == want { for (i = 2; i < NF; i++) if ($i ~ /failed/) n++ }
    END { print n + 0 }' "$1"
}

# check <name> <address space in KiB, or -> <expectations...> -- <program> <args...>
# Expectations: "failed: ..." or another text that must begin a line of
# stderr ("=~ <regex>" for a line of stdout); "time=N" / "memory=N": that
# many failed cells in those tables of brannic_fresh; "cells=N": at least N
# cells say "failed"; "none": nothing may run, stdout stays empty; "sound":
# the run ends with status 0, nothing failed. Otherwise the run must end
# with a status other than 0, by itself (a copy's crash is the copy's, not
# the benchmark's), and no cell holds a 0.0 in place of a failed figure.
check() {
  local name=$1 limit=$2
  shift 2
  local expect=()
  while [ "$1" != "--" ]; do
    expect+=("$1")
    shift
  done
  shift
  local status=0
  if [ "$limit" = "-" ]; then
    "$@" >"$tree/out" 2>"$tree/err" || status=$?
  else
    (ulimit -v "$limit" && exec "$@") >"$tree/out" 2>"$tree/err" || status=$?
  fi
  local why=() sound=0
  for e in "${expect[@]}"; do
    case $e in
      sound)
        sound=1
        [ "$status" -eq 0 ] || why+=("exit status $status")
        if grep -q failed "$tree/out" "$tree/err"; then why+=("a failure reported"); fi
        ;;
      none)
        if [ -s "$tree/out" ]; then why+=("it printed before stopping"); fi
        ;;
      time=* | memory=*)
        local got
        got=$(cells "$tree/out" "${e%%=*}")
        [ "$got" -eq "${e#*=}" ] || why+=("$got failed cells in the ${e%%=*} tables, ${e#*=} expected")
        ;;
      cells=*)
        local got
        got=$(grep -o failed "$tree/out" | wc -l)
        [ "$got" -ge "${e#*=}" ] || why+=("$got cells say 'failed', ${e#*=} expected")
        ;;
      "=~ "*)
        grep -qE -- "${e#=~ }" "$tree/out" || why+=("no stdout line matching '${e#=~ }'")
        ;;
      *)
        awk -v t="$e" 'index($0, t) == 1 { found = 1 } END { exit !found }' "$tree/err" ||
          why+=("no stderr line '$e...'")
        ;;
    esac
  done
  if [ "$sound" -eq 0 ]; then
    if [ "$status" -eq 0 ]; then why+=("exit status 0"); fi
    if [ "$status" -gt 128 ]; then why+=("killed (status $status)"); fi
    if grep -qE '(^|[ |])0\.0([ |]|$)' "$tree/out"; then why+=("a figure of 0.0"); fi
  fi
  if [ ${#why[@]} -gt 0 ]; then
    echo "FAIL: $name: ${why[*]}"
    echo "--- stdout:"
    cat "$tree/out"
    echo "--- stderr:"
    cat "$tree/err"
    failures=$((failures + 1))
  else
    echo "ok: $name"
  fi
}

fresh=$bench/brannic_fresh
cycle_cases=$(cases_of cycles)
kept_cases=$(cases_of kept)
if [ "$cycle_cases" -lt 2 ] || [ "$kept_cases" -lt 2 ]; then
  echo "FAIL: brannic_fresh lists $cycle_cases cycles and $kept_cases kept cases"
  failures=$((failures + 1))
fi
handoff=$bench/brannic_handoff
resident=$bench/brannic_resident

check "handoff out of address space" 60000 cells=3 \
  "failed: pairs, brannic: killed by signal" "failed: pairs, glibc: killed by signal" \
  "failed: pairs, mimalloc: killed by signal" \
  -- "$handoff" 100000
# mimalloc may not map: its side of every row fails, the ratio to it with it.
check "handoff with one side failed" - cells=3 \
  "failed: pairs, mimalloc: killed by signal" "failed: batches, mimalloc: killed by signal" \
  "=~ ^pairs +[0-9.]+ +[0-9.]+ +failed +[0-9.]+ +n/a$" \
  "=~ ^batches\+sweep +[0-9.]+ +[0-9.]+ +failed +[0-9.]+ +n/a$" \
  -- env MIMALLOC_LIMIT_OS_ALLOC=1 "$handoff" 100000
check "resident out of address space" 60000 cells=60 \
  "failed: brannic, own: killed by signal" "failed: jemalloc, cross: killed by signal" \
  -- "$resident"
check "fresh: a mistyped column" - none \
  "unknown column 'mimaloc': brannic, malloc, mimalloc or label=program" \
  -- "$fresh" cycles 1 mimaloc
check "fresh: a mistyped column beside a good one" - none \
  "unknown column 'mimaloc'" \
  -- "$fresh" cycles 1 brannic mimaloc
check "fresh: a missing program" - none \
  "cannot run $tree/missing: No such file or directory" \
  -- "$fresh" cycles 1 "old=$tree/missing"
check "fresh: a sound copy, the parent's settings set" - sound time=0 memory=0 \
  "=~ ^\| 64 x 1 MiB, 20 KB kept \| 100 \| -1.0 / -2.0 / -2.9; -10.0 \|$" \
  -- env BRANNIC_PURGE_CADENCE_MS=7 ALLOC_BENCH_SETTLE_MS=9 "$fresh" kept 1 "old=$tree/sound"
check "fresh: another program exits 3" - time="$cycle_cases" memory="$cycle_cases" \
  "failed: 12 MiB alone, old: exit status 3" \
  "failed: 100 live 9 KB-13 MB, one replaced, old, settled: exit status 3" \
  -- "$fresh" cycles 1 "old=$tree/exits_3"
# kept <name> <stand-in> <failed time cells> <failed memory cells> <expectations...>:
# brannic_fresh kept, one run, the stand-in as another build's column.
kept() {
  local name=$1 stand_in=$2 time=$3 memory=$4
  shift 4
  check "fresh: $name" - time="$time" memory="$memory" "$@" -- "$fresh" kept 1 "old=$tree/$stand_in"
}
kept "another program prints nothing" prints_nothing "$kept_cases" "$kept_cases" \
  "failed: 64 x 1 MiB, 20 KB kept, old: printed 0 figures, 4 expected"
kept "another program prints too few figures" prints_two "$kept_cases" "$kept_cases" \
  "failed: 16 x 13 MiB, 6 MiB kept, old: printed 2 figures, 4 expected"
kept "another program crashes" crashes "$kept_cases" "$kept_cases" \
  "failed: 8 threads x 8 x 1 MiB, 20 KB kept, old: killed by signal 11"
kept "another program prints nan" prints_nan "$kept_cases" "$kept_cases" \
  "failed: 64 x 1.9 MB, 9,000 B kept, old: us per cycle is nan" \
  "failed: 64 x 1.9 MB, 9,000 B kept, old, settled: us per cycle is nan"
kept "another program prints inf" prints_inf "$kept_cases" "$kept_cases" \
  "failed: 32 x 5 MiB, 2 MiB kept, old: page faults per cycle is inf"
kept "another program prints a negative time" prints_negative_time "$kept_cases" "$kept_cases" \
  "failed: 64 x 1.9 MB, 100 KB kept, old: us per cycle is -20, below 0"
kept "the settled run alone fails" settled_exits_3 0 "$kept_cases" \
  "failed: 64 x 1.9 MB, 9,000 B kept, old, settled: exit status 3" \
  "=~ ^\| 64 x 1.9 MB, 9,000 B kept \| 100 \| 1.0 / 2.0 / failed; 10.0 \|$"
kept "a copy blind to its settings" ignores_settings 0 "$kept_cases" \
  "failed: 16 x 13 MiB, 6 MiB kept, old, settled: printed 4 figures, 5 expected"
check "fresh: one run of two fails" - time="$kept_cases" memory="$kept_cases" \
  "failed: 4 threads x 16 x 1.9 MB, 9,000 B kept, old: exit status 3" \
  "failed: 4 threads x 16 x 1.9 MB, 9,000 B kept, old, settled: exit status 3" \
  -- "$fresh" kept 2 "old=$tree/fails_once"
check "fresh: a copy hangs" - time=1 memory=1 \
  "failed: 64 x 1 MiB, 20 KB kept, old: timed out after 1 s" \
  "failed: 64 x 1 MiB, 20 KB kept, old, settled: timed out after 1 s" \
  -- env ALLOC_BENCH_COPY_SECONDS=1 "$fresh" kept 1 "old=$tree/hangs"
# What a hanging copy started is killed with it (a kill takes effect when
# the process next runs: a few seconds' grace, well short of its sleep).
alive() {
  local state
  state=$(ps -o stat= -p "$1") && [ "${state#Z}" = "$state" ]
}
while read -r pid; do
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    alive "$pid" || break
    sleep 0.5
  done
  if alive "$pid"; then
    echo "FAIL: a hanging copy's child $pid outlived it"
    failures=$((failures + 1))
  fi
done <"$tree/hanging"
check "fresh: out of address space" 60000 time="$kept_cases" memory="$kept_cases" \
  "failed: 32 x 5 MiB, 2 MiB kept, brannic: killed by signal" \
  "failed: 4 threads x 16 x 1.9 MB, 9,000 B kept, brannic, settled: killed by signal" \
  -- "$fresh" kept 1 brannic

if [ "$failures" -gt 0 ]; then
  echo "$failures failing form(s) not reported"
  exit 1
fi
echo "failing cases: ok"
