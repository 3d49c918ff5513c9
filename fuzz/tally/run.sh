#!/bin/sh
# Builds the Tally fuzz targets with clang++-16 and runs each for a bounded
# time over a copy of its seed corpus. Exit status: 0 when no target found
# a failure. (Entropic scheduling is off: with these many-featured inputs
# its bookkeeping cut the executions per second sevenfold.)
#   fuzz/tally/run.sh [BUILD_DIR] [SECONDS_PER_TARGET]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${1:-$repo/build-fuzz}
seconds=${2:-20}

if [ ! -f "$build/build.ninja" ]; then
  cmake -G Ninja -S "$repo" -B "$build" -DCMAKE_CXX_COMPILER=clang++-16 \
    -DKORVANE_FUZZ=ON -DKORVANE_BUILD_TESTS=OFF >/dev/null
fi
ninja -C "$build" tally_xml_fuzz tally_values_fuzz

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for name in xml values; do
  mkdir -p "$work/$name"
  cp "$here/seeds/$name"/* "$work/$name"/
  echo "== tally_${name}_fuzz for ${seconds}s"
  if ! (cd "$work" && "$build/fuzz/tally/tally_${name}_fuzz" "$work/$name" \
        -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
        -max_len=65536 -entropic=0 -print_final_stats=1 2>"$work/$name.log"); then
    tail -n 60 "$work/$name.log"
    status=1
  else
    tail -n 3 "$work/$name.log"
  fi
done
exit $status
