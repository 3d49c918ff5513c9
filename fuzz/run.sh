#!/bin/sh
# Builds the fuzz targets listed in fuzz/targets.txt with clang++-16 and
# runs each for a bounded time over a copy of its seeds. Exit status 0 when
# no target found a failure.
#   fuzz/run.sh [BUILD_DIR] [SECONDS_PER_TARGET]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
build=${1:-$repo/build-fuzz}
seconds=${2:-20}

if [ ! -f "$build/build.ninja" ]; then
  cmake -G Ninja -S "$repo" -B "$build" -DCMAKE_CXX_COMPILER=clang++-16 \
    -DKORVANE_FUZZ=ON -DKORVANE_BUILD_TESTS=OFF >/dev/null
fi
targets=$(grep -vE '^\s*(#|$)' "$here/targets.txt" | awk '{print $1}' |
          xargs -n1 basename)
# shellcheck disable=SC2086
ninja -C "$build" $targets

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
grep -vE '^\s*(#|$)' "$here/targets.txt" | while read -r target seeds; do
  name=$(basename "$target")
  mkdir -p "$work/$name"
  cp -r "$here/$seeds"/. "$work/$name"/
  echo "== $name for ${seconds}s"
  if ! (cd "$work" && "$build/fuzz/$target" "$work/$name" \
        -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
        -max_len=65536 -print_final_stats=1 2>"$work/$name.log"); then
    tail -n 60 "$work/$name.log"
    exit 1
  fi
  tail -n 3 "$work/$name.log"
done || status=1
exit $status
