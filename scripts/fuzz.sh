#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 19, AddressSanitizer + UndefinedBehavior-
# Sanitizer, TRELLIOS_FUZZ=ON) in build-fuzz and runs them on their seed inputs
# (tests/fuzz/corpus/NAME).
# Usage: scripts/fuzz.sh smoke          every fuzzer for a fixed number of runs; exit 1 on any crash
#        scripts/fuzz.sh long SECONDS   every fuzzer for that long, at most 6 at once, with a summary
# FUZZERS="url store" runs only those. Inputs that crash are kept in
# build-fuzz/fuzz-artifacts/NAME/; the long runs grow build-fuzz/fuzz-corpus/NAME/.
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-}
case "$what" in
  smoke) ;;
  long)
    seconds=${2:-}
    [[ "$seconds" =~ ^[1-9][0-9]*$ ]] || { echo "usage: scripts/fuzz.sh long SECONDS" >&2; exit 2; }
    ;;
  *) echo "usage: scripts/fuzz.sh smoke | long SECONDS" >&2; exit 2 ;;
esac

scripts/deps.sh fuzz
dir=build-fuzz
CXX=clang++-19 cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELLIOS_TESTS=OFF \
  -DTRELLIOS_FUZZ=ON >/dev/null
ninja -C "$dir" -j "$(( $(nproc) < 8 ? $(nproc) : 8 ))" fuzzers

if [ -n "${FUZZERS:-}" ]; then
  read -r -a names <<<"$FUZZERS"
else
  names=()
  for d in tests/fuzz/corpus/*/; do names+=("$(basename "$d")"); done
fi

# The fuzzers' scratch files go to a directory of this run, removed at the end
# (also after a crash, which leaves no time for a fuzzer to remove its own).
# A store file's fsync costs nothing in memory: /dev/shm when there is one.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then work=$(mktemp -d -p /dev/shm); else work=$(mktemp -d); fi
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
export TMPDIR="$work/tmp"
mkdir -p "$TMPDIR"
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# One fuzzer's run; its output goes to LOG. Extra libFuzzer flags follow.
run_one() {  # name corpus-dir log flags...
  local name=$1 corpus=$2 log=$3
  shift 3
  mkdir -p "$corpus" "$dir/fuzz-artifacts/$name"
  "$dir/fuzz/fuzz_$name" -rss_limit_mb=2048 -timeout=10 -close_fd_mask=2 -print_final_stats=1 \
    -artifact_prefix="$dir/fuzz-artifacts/$name/" "$@" "$corpus" "tests/fuzz/corpus/$name" >"$log" 2>&1
}

# "executions cov ft seconds" from a log.
figures() {
  local log=$1 execs cov ft secs
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -oE 'ft: [0-9]+' "$log" | tail -1 | cut -d' ' -f2)
  secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  echo "${execs:-?} ${cov:-?} ${ft:-?} ${secs:-?}"
}

report() {  # name log status
  local name=$1 log=$2 status=$3 execs cov ft secs
  read -r execs cov ft secs < <(figures "$log")
  if [ "$status" -eq 0 ]; then
    printf '%-10s executions %-9s cov %-6s ft %-7s %ss  no crash\n' "$name" "$execs" "$cov" "$ft" "$secs"
  else
    printf '%-10s executions %-9s cov %-6s ft %-7s CRASH (exit %s)\n' "$name" "$execs" "$cov" "$ft" "$status"
    grep -E 'ERROR|SUMMARY|violated|runtime error|Test unit written|uncaught' "$log" | head -8 | sed 's/^/    /'
  fi
}

failed=0
if [ "$what" = smoke ]; then
  for name in "${names[@]}"; do
    log="$work/$name.log"
    status=0
    run_one "$name" "$work/corpus/$name" "$log" -runs=20000 -seed=1 || status=$?
    report "$name" "$log" "$status"
    [ "$status" -eq 0 ] || failed=1
  done
  if [ "$failed" -ne 0 ]; then
    echo "fuzz smoke: a fuzzer crashed (inputs in $dir/fuzz-artifacts/)" >&2
    exit 1
  fi
  echo "fuzz smoke: ${#names[@]} fuzzers, no crash"
  exit 0
fi

# long: at most 6 fuzzers at once, each for SECONDS.
statuses="$work/statuses"
: >"$statuses"
for name in "${names[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge 6 ]; do wait -n || true; done
  (
    status=0
    run_one "$name" "$dir/fuzz-corpus/$name" "$work/$name.log" -max_total_time="$seconds" || status=$?
    echo "$name $status" >>"$statuses"
  ) &
  pids+=("$!")
done
wait || true
pids=()
for name in "${names[@]}"; do
  status=$(awk -v n="$name" '$1 == n { print $2 }' "$statuses")
  report "$name" "$work/$name.log" "${status:-1}"
  [ "${status:-1}" -eq 0 ] || failed=1
done
exit "$failed"
