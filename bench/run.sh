#!/usr/bin/env bash
# Runs every benchmark: the Google Benchmark binaries in <build>/bench, then
# each package's Python benchmark scripts (<package>/bench/*.py) against the
# module in <build>/python. Helpers that need arguments live in <build>/tools
# and are not run. A benchmark that fails does not stop the others: the run
# goes on to the end, then names what failed and exits with status 1.
set -uo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
shopt -s nullglob
failed=()

run() {
  local name=$1
  shift
  echo "== $name"
  "$@" || failed+=("$name (exit status $?)")
}

for bin in "$build"/bench/*; do
  if [ -f "$bin" ] && [ -x "$bin" ]; then
    run "$(basename "$bin")" "$bin"
  fi
done
for script in */bench/*.py; do
  run "$script" env PYTHONPATH="$build/python" /usr/bin/python3 "$script"
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "== failed:"
  printf '   %s\n' "${failed[@]}"
  exit 1
fi
