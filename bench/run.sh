#!/usr/bin/env bash
# Runs every benchmark: the Google Benchmark binaries in <build>/bench, then
# each package's Python benchmark scripts (<package>/bench/*.py) against the
# module in <build>/python. Helpers that need arguments live in <build>/tools
# and are not run. A benchmark that fails does not stop the others: the run
# goes on to the end, then names what failed, with the cases each said had
# failed, and exits with status 1.
#
# Each benchmark gets the peer settings its figures in bench/README.md were
# measured with, whatever the calling shell has set: a threaded OpenBLAS on a
# shared machine makes a single-threaded peer's figures meaningless, and a
# forced core type or cache size keeps OpenBLAS from its own kernels.
#
# A benchmark that hangs must not hang the run: each is killed, with whatever
# it started, after BENCH_SECONDS (default 1800, some three times the longest
# one's time) and named as timed out.
set -uo pipefail
build=${1:-build}
limit=${BENCH_SECONDS:-1800}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
shopt -s nullglob
failed=()

# The variables that choose OpenBLAS's thread count, in the order it reads them.
openblas_threads=(OPENBLAS_NUM_THREADS GOTO_NUM_THREADS OMP_NUM_THREADS)

# Sets `settings` to the env(1) arguments benchmark $1 runs under.
peer_settings() {
  settings=()
  case $1 in
    zintra_simd_bench | pellam_ops_*_bench)
      # OpenBLAS free to pick its kernels; these set their own thread counts
      # (the host matmul's peer runs on all threads).
      settings=(-u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE)
      for name in "${openblas_threads[@]}"; do settings+=(-u "$name"); done
      ;;
    brannic_prof_bench)
      # The baseline is the allocator with profiling off.
      settings=(-u BRANNIC_PROF -u BRANNIC_LEAK_DETECTOR)
      ;;
    */bench/*.py)
      # NumPy and SciPy on one OpenBLAS thread, free to pick its kernels.
      settings=(-u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE OPENBLAS_NUM_THREADS=1)
      ;;
  esac
}

# A benchmark's stderr is shown as it comes and kept: the lines in which it
# names a case of its own that failed ("failed: <case>: <why>") go into the
# summary under its name.
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT

run() {
  local name=$1
  shift
  echo "== $name"
  peer_settings "$name"
  # stderr through tee, stdout around it.
  { timeout --kill-after=10 "$limit" env "${settings[@]}" "$@" 2>&1 1>&3 3>&- | tee "$errors" >&2; } 3>&1
  local status=${PIPESTATUS[0]}
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    failed+=("$name (timed out after $limit s)")
  elif [ "$status" -ne 0 ]; then
    failed+=("$name (exit status $status)")
    while IFS= read -r line; do failed+=("  $line"); done < <(grep '^failed: ' "$errors")
  fi
}

for bin in "$build"/bench/*; do
  if [ -f "$bin" ] && [ -x "$bin" ]; then
    run "$(basename "$bin")" "$bin"
  fi
done
for script in */bench/*.py; do
  run "$script" PYTHONPATH="$build/python" /usr/bin/python3 "$script"
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "== failed:"
  printf '   %s\n' "${failed[@]}"
  exit 1
fi
