#!/usr/bin/env bash
# Sets up the machine, checks the service unit, then builds and runs the whole test
# suite plainly, then builds everything with clang, its lock-annotation and name-hiding
# warnings as errors, and runs the tests that need no fixed path or port there and the
# JSON reader's fuzzers, then runs the whole suite with
# AddressSanitizer and UndefinedBehaviorSanitizer, then with ThreadSanitizer, then
# cross-built for the appliance (32-bit ARM, armhf) under user-mode emulation.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh armhf
jobs=$(nproc)

# The service as `cmake --install` lays it out, checked without a running systemd: the
# unit loads without a complaint (its ExecStart pointed at the staged binary), its
# exposure stays at 4.0 or lower, and, where the script runs as root (the owners need
# it), its user and socket directory come out as a booting system makes them.
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs" --target tolvane-controller
DESTDIR=$stage cmake --install build --prefix /usr >/dev/null
unit=$stage/usr/lib/systemd/system/tolvane-controller.service
sed -i "s|^ExecStart=/usr/bin/|ExecStart=$stage/usr/bin/|" "$unit"
complaints=$(systemd-analyze verify "$unit" 2>&1)
[[ -z $complaints ]] || { echo "$complaints"; exit 1; }
security=$(systemd-analyze security --offline=yes --threshold=40 "$unit") || { echo "$security"; exit 1; }
tail -n 1 <<<"$security"
if ((EUID == 0)); then
  mkdir -p "$stage/etc"
  systemd-sysusers --root="$stage" >/dev/null
  systemd-tmpfiles --root="$stage" --create --remove --boot "$stage/usr/lib/tmpfiles.d/tolvane-controller.conf"
  user=$(awk -F: '$1 == "tolvane-controller" { print $3 ":" $4 }' "$stage/etc/passwd")
  [[ $(stat -c '%u:%g %a' "$stage/tmp/.tolvane" "$stage/tmp/.tolvane/controller") == "0:0 755"$'\n'"$user 755" ]]
fi

# run_suite DIR [ctest arguments] -- [cmake arguments]
run_suite() {
  local dir=$1
  shift
  local ctest_args=()
  while (($#)) && [[ $1 != -- ]]; do ctest_args+=("$1"); shift; done
  (($#)) && shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure "${ctest_args[@]}"
}

run_suite build
# clang checks the lock annotations (common/locks) at compile time; the benchmark is
# built too so that it stays clean. The serial tests (label serial) run one at a time
# and add nothing to what the GCC builds check; to save time they are left out here.
cmake -S . -B build-clang -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DTOLVANE_WERROR=ON -DTOLVANE_FUZZ=ON >/dev/null
cmake --build build-clang -j "$jobs" --target all tolvane-bench
ctest --test-dir build-clang -j "$jobs" --output-on-failure -LE serial

# run_fuzzer DRIVER: replays the kept seeds of a libFuzzer driver of the JSON reader
# (tests/fuzz), then fuzzes it for a minute from a scratch corpus in the build folder,
# so that the kept seeds stay as they are. A failed check or a sanitizer report ends it
# with an error and leaves the input that caused it in build-clang/fuzz/DRIVER/.
run_fuzzer() {
  local bin=build-clang/tests/fuzz/tolvane-fuzz-$1 seeds=tests/fuzz/corpus/$1 out=build-clang/fuzz/$1
  mkdir -p "$out/corpus"
  "$bin" -artifact_prefix="$out/" "$seeds"/*
  "$bin" -max_total_time=60 -max_len=4096 -timeout=10 -dict=tests/fuzz/json.dict \
    -artifact_prefix="$out/" "$out/corpus" "$seeds"
}
# Both drivers at once, each into its own log, shown in part when it fails.
mkdir -p build-clang/fuzz
fuzz_drivers=(read stream)
fuzz_pids=()
for driver in "${fuzz_drivers[@]}"; do
  run_fuzzer "$driver" >"build-clang/fuzz/$driver.log" 2>&1 &
  fuzz_pids+=($!)
done
fuzz_failed=0
for i in "${!fuzz_drivers[@]}"; do
  log=build-clang/fuzz/${fuzz_drivers[i]}.log
  if wait "${fuzz_pids[i]}"; then
    echo "${fuzz_drivers[i]}: $(grep -a -m1 DONE "$log")"
  else
    tail -n 40 "$log"
    fuzz_failed=1
  fi
done
((fuzz_failed == 0))
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -- -DTOLVANE_SANITIZE=ON
# ThreadSanitizer cannot see inside the uninstrumented Paho libraries (tests/tsan.supp
# says what is suppressed). It also holds back the signals that drive the real
# binary, so the tests of the binary (the serial ones) run in the other builds only, as
# do the deadlock test, whose 760 acknowledged publishes take too long here, and the
# Roon model's shape tests, one task's work on values of a MiB and on hundreds of zones'
# acknowledged publishes, which take minutes here and have no second task to check.
TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp ignore_noninstrumented_modules=1 halt_on_error=1" \
  run_suite build-tsan -LE serial -E 'CommandDuringAZoneRemovalWaitsWithoutDeadlock|^RoonShapes\.' -- -DTOLVANE_TSAN=ON
# The appliance's build: 32-bit long, size_t and time_t. ctest runs every test program
# under qemu-arm-static, and the tests start the controller binary through it.
run_suite build-armhf -- -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/armhf-toolchain.cmake"
