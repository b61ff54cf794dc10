#!/usr/bin/env bash
# The benchmark runner over a tree of its own. A benchmark that exits with
# its usage line when run without arguments (as a fixed-step driver does)
# fails among the others: every benchmark and script after it still runs,
# and the run ends by naming it, with status 1; a benchmark that names its
# own failed cases on stderr has them listed under its name. A helper in <build>/tools is
# never run, and a tree of working benchmarks ends with status 0. Each
# benchmark runs under the peer settings bench/README.md measured it with,
# whatever the calling shell has set: OpenBLAS free to pick its kernels and
# its own thread counts for the SIMD and host linear algebra benchmarks, the
# profiler's baseline without the profiler's switches, NumPy and SciPy on one
# OpenBLAS thread of its own kernels for the Python scripts, and the shell's
# environment for every other benchmark.
set -euo pipefail
runner=$1
source_root=$(cd "$(dirname "$runner")/.." && pwd)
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
executable "$tree/build/bench/b_names_cases" \
  'echo "a warning" >&2; echo "failed: pairs, ours: killed by signal 11" >&2; echo "failed: batches, peer: exit status 2" >&2; exit 1'
executable "$tree/build/bench/c_last" 'echo "ran c_last"'
executable "$tree/build/tools/driver" 'echo "ran driver"'
echo 'not a program' >"$tree/build/bench/notes.txt"
cat >"$tree/pkg/bench/probe.py" <<'PY'
import os
print("ran probe with", os.environ["PYTHONPATH"])
print("probe:", " ".join(f"{name}={os.environ.get(name, '-')}" for name in os.environ["WATCHED"].split()))
PY

# The settings a benchmark may be given, as the shell running `make bench`
# has them. Each stub prints what it got, '-' for a setting it did not get.
watched="OPENBLAS_NUM_THREADS GOTO_NUM_THREADS OMP_NUM_THREADS OPENBLAS_CORETYPE OPENBLAS_L2_SIZE BRANNIC_PROF
BRANNIC_LEAK_DETECTOR"
shell_env=(WATCHED="$(echo $watched)" OPENBLAS_NUM_THREADS=8 GOTO_NUM_THREADS=8 OMP_NUM_THREADS=8
  OPENBLAS_CORETYPE=Haswell OPENBLAS_L2_SIZE=512 BRANNIC_PROF=1 BRANNIC_LEAK_DETECTOR=1)
cat >"$tree/prints_env" <<'SH'
#!/bin/sh
printf '%s:' "$(basename "$0")"
for name in $WATCHED; do eval "printf ' %s=%s' $name \"\${$name:--}\""; done
echo
SH
# Real benchmarks of this tree, so that the runner's settings follow their names.
for name in zintra_simd_bench pellam_ops_matmul_bench pellam_ops_svd_bench brannic_prof_bench brannic_bench; do
  grep -rqE --include=CMakeLists.txt "rarudevo_add_benchmark\\($name[[:space:]]" "$source_root" ||
    { echo "FAIL: $name is not a benchmark of $source_root"; exit 1; }
  cp "$tree/prints_env" "$tree/build/bench/$name"
  chmod +x "$tree/build/bench/$name"
done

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
  env "${shell_env[@]}" bash "$tree/bench/run.sh" build >"$tree/out" 2>&1 || status=$?
  [ "$status" -eq "$want" ] || fail "exit status $status, expected $want"
  for line in "$@"; do
    grep -qxF -- "$line" "$tree/out" || fail "no line '$line'"
  done
  if grep -q "ran driver" "$tree/out"; then fail "the helper in build/tools ran"; fi
}

expect 1 "ran a_first" "== b_needs_args" "usage: b_needs_args <case> <steps>" "ran c_last" \
  "ran probe with build/python" "== failed:" "   b_needs_args (exit status 1)" \
  "   b_names_cases (exit status 1)" "     failed: pairs, ours: killed by signal 11" \
  "     failed: batches, peer: exit status 2"
# The summary holds the failed cases, not the rest of what a benchmark said.
[ "$(grep -c "a warning" "$tree/out")" -eq 1 ] || fail "a benchmark's other stderr lines in the summary, or not shown"
[ "$(sed -n '/^== failed:/,$p' "$tree/out" | wc -l)" -eq 5 ] || fail "the summary holds more than the failures"
rm "$tree/build/bench/b_needs_args" "$tree/build/bench/b_names_cases"
openblas_own="OPENBLAS_NUM_THREADS=- GOTO_NUM_THREADS=- OMP_NUM_THREADS=- OPENBLAS_CORETYPE=- OPENBLAS_L2_SIZE=-"
shell_openblas="OPENBLAS_NUM_THREADS=8 GOTO_NUM_THREADS=8 OMP_NUM_THREADS=8 OPENBLAS_CORETYPE=Haswell OPENBLAS_L2_SIZE=512"
one_thread="OPENBLAS_NUM_THREADS=1 GOTO_NUM_THREADS=8 OMP_NUM_THREADS=8 OPENBLAS_CORETYPE=- OPENBLAS_L2_SIZE=-"
profiler_on="BRANNIC_PROF=1 BRANNIC_LEAK_DETECTOR=1"
expect 0 "ran a_first" "ran c_last" "ran probe with build/python" \
  "zintra_simd_bench: $openblas_own $profiler_on" \
  "pellam_ops_matmul_bench: $openblas_own $profiler_on" \
  "pellam_ops_svd_bench: $openblas_own $profiler_on" \
  "brannic_prof_bench: $shell_openblas BRANNIC_PROF=- BRANNIC_LEAK_DETECTOR=-" \
  "brannic_bench: $shell_openblas $profiler_on" \
  "probe: $one_thread $profiler_on"
if grep -q "failed" "$tree/out"; then fail "a clean run reports a failure"; fi
# A benchmark that hangs is killed at the run's limit, what it started with
# it, and named; the run goes on.
executable "$tree/build/bench/b_hangs" "sleep 30 & echo \$! >'$tree/hung'; wait"
BENCH_SECONDS=1 expect 1 "ran a_first" "ran c_last" "== failed:" "   b_hangs (timed out after 1 s)"
# Killed, it may stay a zombie until it is reaped.
sleep 1
state=$(ps -o stat= -p "$(cat "$tree/hung")") && [ "${state#Z}" = "$state" ] &&
  fail "what a hanging benchmark started outlived it"
echo "runner: ok"
