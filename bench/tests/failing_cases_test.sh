#!/usr/bin/env bash
# The allocator's benchmarks in their failing forms, each in a few seconds.
# A case whose copy runs out of address space, crashes, exits with an error
# or prints nothing fails: a line on stderr names it, its cell says "failed"
# rather than a figure, and the program's status is not 0. An unknown column
# or a program that cannot be run stops the program before anything runs.
#
#   failing_cases_test.sh <folder of brannic_fresh and brannic_handoff>
set -uo pipefail
bench=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

# Stand-ins for another build of brannic_fresh.
printf '#!/bin/sh\nexit 3\n' >"$tree/exits_3"
printf '#!/bin/sh\n' >"$tree/prints_nothing"
printf '#!/bin/sh\nkill -SEGV $$\n' >"$tree/crashes"
printf '#!/bin/sh\necho "1 2"\n' >"$tree/prints_two"
chmod +x "$tree"/*

failures=0

# check <name> <address space in KiB, or -> <failed cells, or none> <stderr texts...> -- <program> <args...>
# The run must end with a status other than 0, by itself (a copy's crash is
# the copy's, not the benchmark's); each text must begin a line of stderr.
# With `none` nothing may run: stdout stays empty. Otherwise at least that
# many cells of the table say "failed", and no cell holds a 0.0 in place of
# a failed case's figure.
check() {
  local name=$1 limit=$2 cells=$3
  shift 3
  local texts=()
  while [ "$1" != "--" ]; do
    texts+=("$1")
    shift
  done
  shift
  local status=0
  if [ "$limit" = "-" ]; then
    "$@" >"$tree/out" 2>"$tree/err" || status=$?
  else
    (ulimit -v "$limit" && exec "$@") >"$tree/out" 2>"$tree/err" || status=$?
  fi
  local why=()
  if [ "$status" -eq 0 ]; then why+=("exit status 0"); fi
  if [ "$status" -gt 128 ]; then why+=("killed (status $status)"); fi
  for text in "${texts[@]}"; do
    awk -v t="$text" 'index($0, t) == 1 { found = 1 } END { exit !found }' "$tree/err" ||
      why+=("no stderr line '$text...'")
  done
  if [ "$cells" = "none" ]; then
    if [ -s "$tree/out" ]; then why+=("it printed before stopping"); fi
  else
    local failed
    failed=$(grep -o 'failed' "$tree/out" | wc -l)
    [ "$failed" -ge "$cells" ] || why+=("$failed cells say 'failed', $cells expected")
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
handoff=$bench/brannic_handoff

check "handoff out of address space" 60000 3 \
  "failed: pairs, brannic: killed by signal" "failed: pairs, glibc: killed by signal" \
  "failed: pairs, mimalloc: killed by signal" \
  -- "$handoff" 100000
check "fresh: a mistyped column" - none \
  "unknown column 'mimaloc': brannic, malloc, mimalloc or label=program" \
  -- "$fresh" cycles 1 mimaloc
check "fresh: a mistyped column beside a good one" - none \
  "unknown column 'mimaloc'" \
  -- "$fresh" cycles 1 brannic mimaloc
check "fresh: a missing program" - none \
  "cannot run $tree/missing: No such file or directory" \
  -- "$fresh" cycles 1 "old=$tree/missing"
check "fresh: another program exits 3" - 17 \
  "failed: 12 MiB alone, old: exit status 3" \
  "failed: 100 live 9 KB-13 MB, one replaced, old, settled: exit status 3" \
  -- "$fresh" cycles 1 "old=$tree/exits_3"
check "fresh: another program prints nothing" - 7 \
  "failed: 64 x 1 MiB, 20 KB kept, old: printed 0 figures, 4 expected" \
  -- "$fresh" kept 1 "old=$tree/prints_nothing"
check "fresh: another program prints too few figures" - 7 \
  "failed: 16 x 13 MiB, 6 MiB kept, old: printed 2 figures, 4 expected" \
  -- "$fresh" kept 1 "old=$tree/prints_two"
check "fresh: another program crashes" - 7 \
  "failed: 8 threads x 8 x 1 MiB, 20 KB kept, old: killed by signal 11" \
  -- "$fresh" kept 1 "old=$tree/crashes"
check "fresh: out of address space" 60000 7 \
  "failed: 32 x 5 MiB, 2 MiB kept, brannic: killed by signal" \
  "failed: 4 threads x 16 x 1.9 MB, 9,000 B kept, brannic, settled: killed by signal" \
  -- "$fresh" kept 1 brannic

if [ "$failures" -gt 0 ]; then
  echo "$failures failing form(s) not reported"
  exit 1
fi
echo "failing cases: ok"
