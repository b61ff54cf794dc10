#!/usr/bin/env bash
# The benchmark runner over a tree of its own. A benchmark that exits with
# its usage line when run without arguments (as a fixed-step driver does)
# fails among the others: every benchmark and script after it still runs,
# and the run ends by naming it, with status 1. A helper in <build>/tools is
# never run, and a tree of working benchmarks ends with status 0.
set -euo pipefail
runner=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/bench" "$tree/pkg/bench" "$tree/build/bench" "$tree/build/tools" "$tree/build/python"
cp "$runner" "$tree/bench/run.sh"

executable() {
  printf '#!/bin/sh\n%s\n' "$2" >"$1"
  chmod +x "$1"
}
executable "$tree/build/bench/a_first" 'echo "ran a_first"'
executable "$tree/build/bench/b_needs_args" \
  '[ $# -ge 2 ] || { echo "usage: b_needs_args <case> <steps>" >&2; exit 1; }'
executable "$tree/build/bench/c_last" 'echo "ran c_last"'
executable "$tree/build/tools/driver" 'echo "ran driver"'
echo 'not a program' >"$tree/build/bench/notes.txt"
cat >"$tree/pkg/bench/probe.py" <<'PY'
import os
print("ran probe with", os.environ["PYTHONPATH"])
PY

fail() {
  echo "FAIL: $*"
  echo "--- output:"
  cat "$tree/out"
  exit 1
}

# expect <status> <line>...: the run's exit status and lines of its output.
expect() {
  local want=$1
  shift
  local status=0
  bash "$tree/bench/run.sh" build >"$tree/out" 2>&1 || status=$?
  [ "$status" -eq "$want" ] || fail "exit status $status, expected $want"
  for line in "$@"; do
    grep -qxF -- "$line" "$tree/out" || fail "no line '$line'"
  done
  if grep -q "ran driver" "$tree/out"; then fail "the helper in build/tools ran"; fi
}

expect 1 "ran a_first" "== b_needs_args" "usage: b_needs_args <case> <steps>" "ran c_last" \
  "ran probe with build/python" "== failed:" "   b_needs_args (exit status 1)"
rm "$tree/build/bench/b_needs_args"
expect 0 "ran a_first" "ran c_last" "ran probe with build/python"
if grep -q "failed" "$tree/out"; then fail "a clean run reports a failure"; fi
echo "runner: ok"
