#!/usr/bin/env bash
# Runs every benchmark: the Google Benchmark binaries in <build>/bench, then
# each package's Python benchmark scripts (<package>/bench/*.py) against the
# module in <build>/python.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
shopt -s nullglob
for bin in "$build"/bench/*; do
  if [ -f "$bin" ] && [ -x "$bin" ]; then
    echo "== $(basename "$bin")"
    "$bin"
  fi
done
for script in */bench/*.py; do
  echo "== $script"
  PYTHONPATH="$build/python" /usr/bin/python3 "$script"
done
