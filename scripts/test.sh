#!/usr/bin/env bash
# Runs every test: the format check, unit, HTTP layer and process tests in a normal build, under
# AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer, the
# browser tests, the fuzzers' smoke runs, then the script checks and the
# deployment tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
jobs=$(nproc)

# Compilations at once: one per core, but no more than memory holds (a
# translation unit with Beast under a sanitizer takes up to about 1.5 GiB):
# what is available now, and half of all of it, for another build may start
# beside this one. Otherwise a busy machine kills the compiler.
build_jobs() {
  local avail_kb total_kb by_mem
  avail_kb=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
  total_kb=$(awk '/^MemTotal:/ {print $2}' /proc/meminfo)
  by_mem=$(( ${avail_kb:-0} / (1536 * 1024) ))
  (( by_mem > ${total_kb:-0} / (3072 * 1024) )) && by_mem=$(( ${total_kb:-0} / (3072 * 1024) ))
  (( by_mem < 1 )) && by_mem=1
  echo $(( jobs < by_mem ? jobs : by_mem ))
}

run_suite() {  # build dir, extra cmake flags...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  ninja -C "$dir" -j "$(build_jobs)"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

echo "== format: every C++ source as clang-format writes it =="
scripts/format.sh --check || { echo "unformatted (run scripts/format.sh)" >&2; exit 1; }
echo "== build and tests =="
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELLIOS_TESTS=ON
echo "== browser: the desktop page, and sign-in through a real provider =="
scripts/browser-tests.sh build/trellios
echo "== AddressSanitizer + UndefinedBehaviorSanitizer =="
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DTRELLIOS_SANITIZE=ON -DTRELLIOS_TESTS=ON
echo "== ThreadSanitizer =="
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_suite build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELLIOS_TSAN=ON -DTRELLIOS_TESTS=ON
echo "== fuzzing: every fuzzer on its seeds, a fixed number of runs =="
scripts/fuzz.sh smoke
echo "== store writes reach the disk =="
scripts/check-fsync.sh
echo "== slow and idle clients =="
scripts/slow-clients.sh
echo "== deployment: nginx in front, the systemd unit, the container image =="
scripts/deploy-tests.sh
echo "all test suites passed"
