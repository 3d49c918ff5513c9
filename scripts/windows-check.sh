#!/usr/bin/env bash
# The Windows program, cross-built and checked under wine (part of
# scripts/test.sh's first pass; alone: bash scripts/windows-check.sh
# LINUX_BUILD_DIR):
#   1. Korvane.exe and the tests of the libraries with Windows code, built
#      with mingw-w64 (cmake/mingw-w64.cmake) into build/win;
#   2. those tests under wine;
#   3. Korvane.exe -version and -selfcheck under wine;
#   4. the demo (scripts/run.sh) with Korvane.exe as the connector, the
#      Tally simulator and the cloud stand-in from LINUX_BUILD_DIR, stopped
#      at its verdict: it passes only when the books agree.
# Wine keeps its own Windows folders and registry in build/win/wine, so the
# user's ~/.wine is left alone.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
linux_build=${1:?usage: windows-check.sh LINUX_BUILD_DIR}

bash scripts/setup.sh
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
fi
build=$root/build/win
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" -DKORVANE_WERROR=ON \
  -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16 >/dev/null
cmake --build "$build" -j "$(nproc)"

export PATH=$PATH:/usr/lib/wine WINEDEBUG=-all WINEPREFIX=$build/wine
# One wineserver serves all that follows, so that each program starts
# fast (status 2: one is serving this prefix already); the first program
# makes the prefix.
mkdir -p "$WINEPREFIX"
wineserver -p || [ $? = 2 ]
trap 'wineserver -k 2>/dev/null || true' EXIT
wine64 cmd /c ver >/dev/null 2>&1

echo "windows: tests under wine"
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure --timeout 600

exe=$build/src/app/Korvane.exe
echo "windows: $(wine64 "$exe" -version | tr -d '\r')"
rm -rf "$build/selfcheck"
mkdir -p "$build/selfcheck"
out=$(wine64 "$exe" -config "$build/selfcheck/settings.json" -selfcheck \
  2>"$build/selfcheck/stderr.txt" | tr -d '\r') || true
echo "windows: -selfcheck: $out"
if [ "$out" != ok ] || [ ! -s "$build/selfcheck/settings.json" ]; then
  echo "windows: -selfcheck failed:" >&2
  cat "$build/selfcheck/stderr.txt" >&2
  exit 1
fi

echo "windows: the demo with Korvane.exe as the connector"
KORVANE_BUILD_DIR=$linux_build KORVANE_WINDOWS_EXE=$exe KORVANE_RUN_SECONDS=0 \
  bash scripts/run.sh
