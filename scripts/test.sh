#!/usr/bin/env bash
# Builds everything and runs every test, as CI does:
#   0. the sources' formatting, against clang-format 16 (.clang-format);
#   1. g++ with warnings as errors, all unit and integration tests, then
#      a few scenarios of the soak harness (bench/soak), then
#      the demo (scripts/run.sh) on those programs, stopped at its verdict,
#      then the console page's browser tests (tests/page) on them, then
#      the Debian package made from them (scripts/package-check.sh), then
#      the Windows program cross-built with mingw-w64 and checked under wine
#      (scripts/windows-check.sh);
#   2. clang-16 with AddressSanitizer + UndefinedBehaviorSanitizer, the same
#      tests again, then each fuzz target for a short, bounded time;
#   3. clang-16 with ThreadSanitizer, the tests again.
# Set KORVANE_QUICK=1 to run only the first pass (and the format check).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh

jobs=$(nproc)
# Rebuilds on the same machine reuse earlier compilations.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  ccache --max-size=5G >/dev/null 2>&1 || true
  # Hits across clones in different folders.
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
fi
# A cold build on two cores is the budget: each target compiles as a few
# large translation units (every header parsed once per batch, not once
# per file), and lld links the many test binaries several times faster
# than ld.bfd.
fast=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16
      -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld)
started=$(date +%s)
section() { echo; echo "== $* ($(( $(date +%s) - started ))s)"; }

section "format"
bash scripts/format.sh --check

section "g++ build"
cmake -S . -B build/gcc -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" "${fast[@]}" \
  -DKORVANE_WERROR=ON -DKORVANE_BUILD_BENCH=ON >/dev/null
cmake --build build/gcc -j "$jobs"

section "g++ tests"
ctest --test-dir build/gcc -j "$jobs" --output-on-failure --timeout 600

section "soak smoke"
# Lives of the books the connector must keep equal: new vouchers, an
# amount altered, deletions, a post-dated voucher whose day comes, a
# restore from an older backup, records the cloud refused for a while. The
# whole harness runs by hand (bench/soak, README).
build/gcc/bench/soak/soak --runs 1 --scenario a --scenario b --scenario e \
  --scenario h --scenario m --scenario o

section "demo"
KORVANE_BUILD_DIR=build/gcc KORVANE_RUN_SECONDS=0 bash scripts/run.sh

section "page tests"
# Headless Chromium (scripts/packages.txt) driven from Node.js through the
# exact playwright-core of tests/page/package-lock.json.
if ! command -v node >/dev/null 2>&1; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq \
    --no-install-recommends nodejs npm >/dev/null
fi
(cd tests/page && npm ci --prefer-offline --no-audit --no-fund --loglevel=error &&
  KORVANE_BUILD_DIR=build/gcc node --test)

section "package"
bash scripts/package-check.sh build/gcc

section "windows"
bash scripts/windows-check.sh build/gcc

if [ "${KORVANE_QUICK:-0}" = "1" ]; then
  exit 0
fi

section "clang-16 + ASan/UBSan build"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug "${launcher[@]}" "${fast[@]}" \
  -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_CXX_FLAGS="-O0 -gline-tables-only" \
  -DKORVANE_WERROR=ON -DKORVANE_SANITIZE=ON -DKORVANE_FUZZ=ON >/dev/null
cmake --build build/asan -j "$jobs"

section "sanitizer tests"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan -j "$jobs" --output-on-failure --timeout 900

section "fuzzing"
# A short smoke run of each target; fuzz longer by hand with
# KORVANE_FUZZ_SECONDS (or fuzz/run.sh BUILD_DIR SECONDS).
sh fuzz/run.sh "$root/build/asan" "${KORVANE_FUZZ_SECONDS:-10}"

section "clang-16 + ThreadSanitizer build"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug "${launcher[@]}" "${fast[@]}" \
  -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_CXX_FLAGS="-O0 -gline-tables-only" \
  -DKORVANE_WERROR=ON -DKORVANE_TSAN=ON >/dev/null
cmake --build build/tsan -j "$jobs"

section "thread sanitizer tests"
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp" \
  ctest --test-dir build/tsan -j "$jobs" --output-on-failure --timeout 900

section "all passed"
